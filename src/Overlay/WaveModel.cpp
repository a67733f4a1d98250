/*
 * Keeps a full row of bars scrolling: advance() adds elapsed time to the offset and trades each
 * whole pitch for a new bar.
 */
#include "Overlay/WaveModel.h"

#include <algorithm>
#include <cmath>

namespace pill {

WaveModel::WaveModel(std::unique_ptr<RandomSource> random) : voice_(std::move(random)) {
    bars_.reserve(barCount + 1);
    for (int i = 0; i < barCount; ++i) appendBar();
}

void WaveModel::appendBar() {
    bars_.push_back(Bar{nextID_, voice_.next()});
    ++nextID_;
}

int WaveModel::advance(double date, bool running) {
    if (running && lastDate_) {
        const double dt = date - *lastDate_;
        offset_ += speed * std::clamp(dt, 0.0, longestStep);
        while (offset_ >= pitch) {
            offset_ -= pitch;
            bars_.erase(bars_.begin());
            appendBar();
        }
    }
    // Stored while paused too, so time spent paused is not scrolled on resuming.
    lastDate_ = date;
    return static_cast<int>(std::round(offset_));
}

}  // namespace pill
