/*
 * Accumulates squares, a sample count and a peak, and takes the square root only when a reading is
 * asked for. LevelStats keeps growing and formats its readings as text, while LevelAggregator
 * starts over after each successful take.
 */
#include "Services/Recording/LevelStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pill {

void LevelStats::add(std::span<const int16_t> samples) {
    if (samples.empty()) return;
    int largest = 0;
    double sum = 0;
    for (int16_t s : samples) {
        double c = s / 32768.0;
        sum += c * c;
        largest = std::max(largest, std::abs(static_cast<int>(s)));
    }
    sumOfSquares += sum;
    count += static_cast<int64_t>(samples.size());
    peak = std::max(peak, static_cast<float>(largest) / 32768.0f);
}

// Adds n samples known only by their RMS: n * rms * rms restores their sum of squares, so 100
// samples at 0.5 add 25. The peak sees only rms, which may lie below the block's real peak.
void LevelStats::add(float rms, int64_t n) {
    sumOfSquares += static_cast<double>(n) * static_cast<double>(rms) * static_cast<double>(rms);
    count += n;
    peak = std::max(peak, rms);
}

std::string LevelStats::rmsDb() const {
    if (count == 0) return "n/a";
    return db(std::sqrt(sumOfSquares / static_cast<double>(count)));
}

std::string LevelStats::peakDb() const {
    if (count == 0) return "n/a";
    return db(peak);
}

// The floor keeps log10 away from zero: silence prints as -180.0dBFS, and 0.5 as -6.0dBFS.
std::string LevelStats::db(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fdBFS", 20.0 * std::log10(std::max(1e-9, x)));
    return text;
}

void LevelAggregator::add(std::span<const int16_t> samples, bool speaking) {
    for (int16_t s : samples) {
        float c = static_cast<float>(s) / 32768.0f;
        sumOfSquares += static_cast<double>(c) * c;
        peak = std::max(peak, std::fabs(c));
    }
    count += static_cast<int64_t>(samples.size());
    speech = speech || speaking;
}

bool LevelAggregator::take(int64_t minimum, Reading& out) {
    // The zero test covers a minimum of 0, where the division below would be 0/0. On false, both
    // out and the running totals stay as they were.
    if (count < minimum || count == 0) return false;
    out.rms = static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(count)));
    out.peak = peak;
    out.isSpeech = speech;
    reset();
    return true;
}

}  // namespace pill
