#pragma once
// Running level of a signal over a whole session, for the recorder's diagnostic log lines.
//
// A plain value used only on the recorder's queue.
#include <cstdint>
#include <span>
#include <string>

namespace pill {

struct LevelStats {
    double sumOfSquares = 0;
    int64_t count = 0;
    float peak = 0;  // unit scale

    // 16-bit samples; |-32768| counts as 32768.
    void add(std::span<const int16_t> samples);
    void add(float rms, int64_t count);
    // "n/a" before any sample.
    std::string rmsDb() const;
    std::string peakDb() const;

    // 20 log10(max(1e-9, x)) written "%.1fdBFS".
    static std::string db(double x);
};

// The level of the processed frames since the last reading, for the "audio.level" events.
struct LevelAggregator {
    struct Reading {
        float rms = 0;
        float peak = 0;
        bool isSpeech = false;
    };

    double sumOfSquares = 0;
    float peak = 0;
    int64_t count = 0;
    bool speech = false;

    void add(std::span<const int16_t> samples, bool speaking);
    // A reading once at least `minimum` samples were added; the aggregate starts over after it.
    bool take(int64_t minimum, Reading& out);
    void reset() { *this = LevelAggregator{}; }
};

}  // namespace pill
