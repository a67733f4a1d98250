#pragma once
// What the overlay's tests share: one headless application object for the whole test program, a manual
// clock with a ticker that tests step frame by frame, and a random source that plays back given numbers.
#include <QApplication>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "Overlay/OverlayTicker.h"
#include "Overlay/ToolkitApplication.h"
#include "Overlay/VoiceGenerator.h"
#include "Platform/Clock.h"

namespace pill::test {

// Created on first use, as the helper makes it, and kept for the life of the program (Qt allows one per
// process).
inline QApplication& overlayApplication() {
    static int argc = 1;
    static char name[] = "test_Overlay";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return makeToolkitApplication(argc, argv).release();
    }();
    return *app;
}

struct SteppedTime {
    ManualClock clock;
    OverlayTicker ticker{clock, OverlayTicker::Drive::manual};

    // Moves time on by `ms` in steps of at most `frameMs`, pumping the ticker after each.
    void step(int64_t ms, int64_t frameMs = 16) {
        while (ms > 0) {
            const int64_t d = std::min(ms, frameMs);
            clock.advance(d);
            ticker.pump();
            ms -= d;
        }
    }
    double now() const { return ticker.now(); }
};

// Plays back the integers and reals it was given, in order; fails the test when asked for more or when a
// value lies outside the range asked for.
class ScriptedRandom final : public RandomSource {
public:
    ScriptedRandom(std::deque<int> integers, std::deque<double> reals)
        : integers_(std::move(integers)), reals_(std::move(reals)) {}
    int integer(int lo, int hi) override { return take(integers_, lo, hi); }
    double real(double lo, double hi) override { return take(reals_, lo, hi); }

private:
    template <typename T>
    static T take(std::deque<T>& queue, T lo, T hi) {
        if (queue.empty()) {
            ADD_FAILURE() << "no scripted number left";
            return lo;
        }
        const T v = queue.front();
        queue.pop_front();
        EXPECT_GE(v, lo);
        EXPECT_LE(v, hi);
        return v;
    }
    std::deque<int> integers_;
    std::deque<double> reals_;
};

}  // namespace pill::test
