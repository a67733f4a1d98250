#pragma once
// The live wave's row of bars: 14 bars scrolling left at 45 points a second with a pitch of 6 points (a
// 3-point bar and a 3-point gap); whenever a whole pitch has scrolled, the oldest bar leaves and a new one
// from the voice generator joins at the end. Time comes from the caller (the overlay's clock), so a model
// steps exactly as its caller says. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Overlay/VoiceGenerator.h"

namespace pill {

class WaveModel {
public:
    struct Bar {
        int64_t id = 0;
        double height = 4;
        bool operator==(const Bar&) const = default;
    };
    static constexpr int barCount = 14;
    static constexpr double pitch = 6;
    static constexpr double speed = 45;     // points per second
    static constexpr double longestStep = 0.1;  // seconds: a longer frame gap counts as this

    explicit WaveModel(std::unique_ptr<RandomSource> random = RandomSource::system());

    // One step at `date` (seconds): scrolls when running and a previous step exists; returns the scroll in
    // whole points (halves away from zero), 0...6.
    int advance(double date, bool running);
    void appendBar();

    const std::vector<Bar>& bars() const { return bars_; }
    int64_t nextID() const { return nextID_; }
    double offset() const { return offset_; }
    std::optional<double> lastDate() const { return lastDate_; }

private:
    std::vector<Bar> bars_;
    int64_t nextID_ = 0;
    double offset_ = 0;
    std::optional<double> lastDate_;
    VoiceGenerator voice_;
};

}  // namespace pill
