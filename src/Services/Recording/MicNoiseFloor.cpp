/*
 * Stores frame levels in a ring and finds the floor by scanning it for the minimum each time it is
 * asked for.
 */
#include "Services/Recording/MicNoiseFloor.h"

#include <algorithm>
#include <cmath>

namespace pill {

void MicNoiseFloor::update(float rms) {
    // The lower limit keeps log10 away from 0: digital silence becomes -240 dB, which the next
    // test rejects.
    const float level = 20.0f * std::log10(std::max(rms, 1e-12f));
    if (!(level >= quietestAcceptedDb)) return;  // NaN fails this test too
    if (count_ < maxHistory) {
        recentDb_[(start_ + count_) % maxHistory] = level;
        ++count_;
    } else {
        recentDb_[start_] = level;  // overwrite the oldest
        start_ = (start_ + 1) % maxHistory;
    }
}

float MicNoiseFloor::floorDb() const {
    if (count_ == 0) return warmUpCeilingDb;
    float m = recentDb_[start_];
    for (std::size_t i = 1; i < count_; ++i) m = std::min(m, recentDb_[(start_ + i) % maxHistory]);
    return count_ < warmUpFrames ? std::min(m, warmUpCeilingDb) : m;
}

// A floor of -60 dB within the limits -70 and -35 gives -51 dB, an amplitude of about 0.0028.
float MicNoiseFloor::threshold(float lowerDb, float upperDb) const {
    float t = std::max(lowerDb, floorDb() + marginDb);
    t = std::min(upperDb, t);
    return std::pow(10.0f, t / 20.0f);
}

void MicNoiseFloor::reset() {
    start_ = 0;
    count_ = 0;
}

}  // namespace pill
