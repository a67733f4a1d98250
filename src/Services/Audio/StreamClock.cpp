#include "Services/Audio/StreamClock.h"

#include <algorithm>
#include <cstdlib>

namespace pill {

void StreamClock::add(int64_t arrivalMs, int64_t samplesSoFar) {
    const int64_t origin = arrivalMs * 16 - samplesSoFar;
    if (const auto now = this->origin()) {
        const int64_t late = origin - *now;
        // A late delivery heals with the next buffer; a stream that lost time stays that late.
        const bool lostTime = late > kLateBy && lastLate_ > kLateBy && std::abs(late - lastLate_) <= kSameLateness;
        if (late > kRestartTolerance || lostTime) count_ = 0;
        lastLate_ = count_ == 0 ? 0 : late;
    } else {
        lastLate_ = 0;
    }
    recent_[count_ % kWindow] = origin;
    ++count_;
}

std::optional<int64_t> StreamClock::origin() const {
    if (count_ == 0) return std::nullopt;
    const std::size_t n = std::min(count_, kWindow);
    return *std::min_element(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<int64_t> counterpart(const StreamClock& from, int64_t sample, const StreamClock& to) {
    const auto fromOrigin = from.origin();
    const auto toOrigin = to.origin();
    if (!fromOrigin || !toOrigin) return std::nullopt;
    // Sample k of a stream was captured at its origin + k.
    return sample + (*fromOrigin - *toOrigin);
}

}  // namespace pill
