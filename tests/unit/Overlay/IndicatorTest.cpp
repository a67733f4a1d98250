/*
 * Drives two small animated widgets, a spinner and a delayed check mark, on a hand-stepped clock,
 * so that their timing can be checked to the millisecond without waiting. Both take the fixture's
 * ticker and follow the visibility of their host widget: showing the host starts the work, hiding
 * it stops it. An idle ticker is the sign, used throughout, that a widget has left no work behind.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include <vector>

#include "Overlay/NoteReadyCheck.h"
#include "Overlay/SpokeSpinner.h"
#include "OverlayTestSupport.h"

using namespace pill;
using pill::test::SteppedTime;

TEST(SpokeSpinner, Phase) {
    struct Case {
        double seconds;
        bool reduce;
        int phase;
    };
    // The phase is the fraction of the current second times 12, rounded down: 0.99 gives 11.88, so
    // 11, and 12.5 gives 6. The extra 1e-9 keeps 1/12 clear of rounding at the boundary. Reduced
    // motion pins the phase to 0.
    const std::vector<Case> cases = {
        {0, false, 0},           {1.0 / 12 + 1e-9, false, 1}, {0.99, false, 11},     {1.0, false, 0},
        {12.5, false, 6},        {1'700'000'000.25, false, 3}, {0.99, true, 0},       {12.5, true, 0},
        {1'700'000'000.25, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << (c.reduce ? " reduced" : ""));
        EXPECT_EQ(SpokeSpinner::phase(c.seconds, c.reduce), c.phase);
    }
}

class IndicatorWidgetTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first QWidget is constructed.
    void SetUp() override { pill::test::overlayApplication(); }
    SteppedTime time;
};

TEST_F(IndicatorWidgetTest, SpinnerTurnsOncePerSecondWhileShown) {
    QWidget host;
    SpokeSpinner spinner(time.ticker, &host);
    EXPECT_EQ(spinner.size(), QSize(22, 22));
    EXPECT_FALSE(spinner.isTicking());
    host.show();
    EXPECT_TRUE(spinner.isTicking());
    const int first = spinner.currentPhase();
    // One phase lasts 1/12 s, about 83.3 ms, so 84 ms is just enough to move on by one spoke.
    time.step(84, 84);
    EXPECT_EQ(spinner.currentPhase(), (first + 1) % 12);
    time.step(1000);
    EXPECT_EQ(spinner.currentPhase(), (first + 1) % 12);  // a whole turn later: the same spoke leads
    spinner.setReduceMotion(true);
    EXPECT_FALSE(spinner.isTicking());
    EXPECT_EQ(spinner.currentPhase(), 0);
    spinner.setReduceMotion(false);
    EXPECT_TRUE(spinner.isTicking());
    host.hide();
    EXPECT_FALSE(spinner.isTicking());
    EXPECT_TRUE(time.ticker.isIdle());
}

TEST_F(IndicatorWidgetTest, CheckAppearsAfterItsDelayAndStays) {
    struct Case {
        const char* name;
        bool reduce;
    };
    for (const Case c : {Case{"full motion", false}, Case{"reduced motion", true}}) {
        SCOPED_TRACE(c.name);
        QWidget host;
        // The host is declared first so that the check is destroyed first; a host dying earlier
        // would try to delete this stack object as its child.
        NoteReadyCheck check(time.ticker, Qt::blue, &host);
        check.setReduceMotion(c.reduce);
        EXPECT_EQ(check.size(), QSize(18, 18));
        host.show();
        time.step(79, 1);
        EXPECT_FALSE(check.isShown());  // never earlier than 0.08 s
        time.step(1, 1);
        EXPECT_TRUE(check.isShown());
        EXPECT_TRUE(check.isAppearing());
        if (c.reduce) {
            EXPECT_DOUBLE_EQ(check.scale(), 1);  // a plain fade
            time.step(75, 1);
            EXPECT_NEAR(check.opacity(), 0.5, 0.01);  // linear over 0.15 s
        } else {
            EXPECT_NEAR(check.scale(), 0.6, 1e-9);  // grows from 0.6
            time.step(140, 1);
            EXPECT_GT(check.scale(), 0.6);
            EXPECT_LT(check.scale(), 1);
        }
        time.step(300);
        EXPECT_DOUBLE_EQ(check.opacity(), 1);
        EXPECT_DOUBLE_EQ(check.scale(), 1);
        EXPECT_FALSE(check.isAppearing());
        EXPECT_TRUE(time.ticker.isIdle());
        host.hide();
        host.show();
        time.step(500);
        EXPECT_TRUE(check.isShown());  // it never goes back
    }
}

TEST_F(IndicatorWidgetTest, CheckLeavingBeforeItsDelayCancelsIt) {
    QWidget host;
    NoteReadyCheck check(time.ticker, Qt::blue, &host);
    host.show();
    time.step(50, 1);
    host.hide();
    EXPECT_TRUE(time.ticker.isIdle());
    // Well past the 80 ms delay, so a wait that had survived the hiding would show the check here.
    time.step(500);
    EXPECT_FALSE(check.isShown());
    // Shown again: a new delay, counted from this appearance.
    host.show();
    time.step(79, 1);
    EXPECT_FALSE(check.isShown());
    time.step(1, 1);
    EXPECT_TRUE(check.isShown());
}

TEST_F(IndicatorWidgetTest, CheckDestroyedWhileWaitingLeavesNothingBehind) {
    auto host = std::make_unique<QWidget>();
    // The host owns the check as its child, so host.reset() deletes both in the middle of the
    // delay.
    new NoteReadyCheck(time.ticker, Qt::blue, host.get());
    host->show();
    time.step(20, 1);
    host.reset();
    EXPECT_TRUE(time.ticker.isIdle());
    time.step(200);
}
