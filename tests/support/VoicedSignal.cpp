/*
 * Sums twenty harmonics at 1/h strength, multiplies them by a slow envelope and adds seeded noise,
 * so repeating a call with the same length and seed gives the same samples.
 */
#include "support/VoicedSignal.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace pill::test {

std::vector<int16_t> voicedSignal(size_t samples, uint32_t seed) {
    constexpr double kRate = 16000.0;
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 150.0);
    std::vector<int16_t> out(samples);
    double phase = 0;
    for (size_t i = 0; i < samples; ++i) {
        const double t = double(i) / kRate;
        const double f0 = 120.0 + 25.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
        // The phase is accumulated rather than computed from t, so the gliding pitch never makes
        // it jump; at 120 Hz a step is 0.0075 of a cycle.
        phase += 2 * std::numbers::pi * f0 / kRate;
        double voiced = 0;
        for (int h = 1; h <= 20; ++h) voiced += std::sin(h * phase) / h;
        // About four syllables a second, with short pauses between them.
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 2.0 * t));
        const double v = 9000.0 * syllable * voiced + noise(random);
        out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

}  // namespace pill::test
