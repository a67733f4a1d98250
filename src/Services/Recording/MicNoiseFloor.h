#pragma once
// Adaptive estimate of the microphone's background level, and the speech threshold derived from it.
//
// Keeps the levels (dBFS) of the newest 78 accepted frames (about 5 s of 64 ms frames); the floor is the
// quietest of them. For the first 24 frames (about 1.5 s) the floor is capped at -65 dBFS so that a
// start in the middle of speech cannot raise the threshold. The threshold sits 9 dB above the floor,
// held within the range the noise-suppression setting gives.
//
// Thread contract: a plain value with no lock; used only from its owner's queue (the recorder's).
#include <array>
#include <cstddef>

namespace pill {

class MicNoiseFloor {
public:
    static constexpr std::size_t maxHistory = 78;
    static constexpr std::size_t warmUpFrames = 24;
    static constexpr float quietestAcceptedDb = -88.0f;
    static constexpr float warmUpCeilingDb = -65.0f;
    static constexpr float marginDb = 9.0f;

    // Adds the level of one frame given as its linear RMS in [0, 1]; a level below -88 dBFS (or NaN) is
    // ignored.
    void update(float rms);
    // The current floor in dBFS.
    float floorDb() const;
    // The speech threshold as a linear amplitude: 9 dB above the floor, within [lowerDb, upperDb] (the
    // upper bound wins when they cross).
    float threshold(float lowerDb, float upperDb) const;
    void reset();

    std::size_t historySize() const { return count_; }

private:
    // Ring buffer of levels; the oldest entry is at start_.
    std::array<float, maxHistory> recentDb_{};
    std::size_t start_ = 0;
    std::size_t count_ = 0;
};

}  // namespace pill
