/*
 * Builds bar heights from random draws and hands them out through a queue. next() takes the front
 * height and, when the queue is empty, has refill() append a whole utterance first. Each draw goes
 * through the one injected source, so a scripted source gives repeatable bars.
 */
#include "Overlay/VoiceGenerator.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace pill {

namespace {

class SystemRandom final : public RandomSource {
public:
    SystemRandom() : engine_(std::random_device{}()) {}
    int integer(int lo, int hi) override { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
    double real(double lo, double hi) override { return std::uniform_real_distribution<double>(lo, hi)(engine_); }

private:
    std::mt19937_64 engine_;
};

}  // namespace

std::unique_ptr<RandomSource> RandomSource::system() { return std::make_unique<SystemRandom>(); }

VoiceGenerator::VoiceGenerator(std::unique_ptr<RandomSource> random) : random_(std::move(random)) {}

double VoiceGenerator::quantize(double v) {
    // std::round rounds halves away from zero.
    return std::clamp(2 * std::round((4 + 20 * v) / 2), 4.0, 24.0);
}

double VoiceGenerator::next() {
    if (pending_.empty()) refill();
    const double h = pending_.front();
    pending_.pop_front();
    return h;
}

void VoiceGenerator::refill() {
    const int syllables = random_->integer(1, 3);
    for (int s = 0; s < syllables; ++s) {
        const int length = random_->integer(3, 5);
        const double amplitude = random_->real(0.55, 1.0);
        for (int i = 0; i < length; ++i) {
            // Sampling at the middle of each bar's slot keeps the outer bars above zero: 3 bars
            // give sines of 0.5, 1 and 0.5.
            const double shape = std::sin((i + 0.5) * std::numbers::pi / length);
            const double jitter = random_->real(0.8, 1.05);
            pending_.push_back(quantize(shape * amplitude * jitter));
        }
    }
    const int pause = random_->integer(1, 2);
    // Draws below 0.05 quantize to 4, the rest to 6.
    for (int i = 0; i < pause; ++i) pending_.push_back(quantize(random_->real(0, 0.08)));
}

}  // namespace pill
