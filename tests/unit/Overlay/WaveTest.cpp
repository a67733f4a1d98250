/*
 * Follows the voice wave from random numbers to drawn bars. The generator turns random draws into
 * a queue of bar heights, the model scrolls a row of 14 bars and replaces those that leave it, and
 * the view animates and colours that row on a stepped ticker. Generator cases use scripted numbers
 * to fix exact heights, and model cases use the lowest draws so that only ids and offsets matter.
 * View cases depend on showing the host, since the bars rest until then.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "Overlay/LiveWaveView.h"
#include "Overlay/OverlayPalette.h"
#include "Overlay/VoiceGenerator.h"
#include "Overlay/WaveModel.h"
#include "OverlayTestSupport.h"

using namespace pill;
using pill::test::ScriptedRandom;
using pill::test::SteppedTime;

namespace {

// Always the low end of every range: a model whose heights are all the same and whose ids tell the story.
class LowRandom final : public RandomSource {
public:
    // The upper bound is ignored, so results do not depend on chance and need no script of a set
    // length.
    int integer(int lo, int) override { return lo; }
    double real(double lo, double) override { return lo; }
};

}  // namespace

TEST(VoiceGenerator, Quantize) {
    // The values fit 4 + 20 * v, rounded to the nearest even number and held within 4 and 24.
    // Halves go up: 0.05 gives 5 and so 6, while 0.049 gives 4.98 and so 4. Input of -1 or 1.05
    // ends at the nearer limit.
    const std::vector<std::pair<double, double>> cases = {
        {0, 4}, {1, 24}, {1.05, 24}, {0.05, 6}, {0.049, 4}, {0.5, 14}, {0.075, 6}, {0.025, 4},
        {0.1, 6}, {0.15, 8}, {-1, 4}, {0.95, 24}, {0.9, 22},
    };
    for (const auto& [v, want] : cases) {
        SCOPED_TRACE(v);
        EXPECT_DOUBLE_EQ(VoiceGenerator::quantize(v), want);
    }
}

TEST(VoiceGenerator, RefillLengthsAndHeights) {
    struct Case {
        const char* name;
        // Used in this order: the number of syllables, the length of each, then the number of
        // pause bars.
        std::deque<int> integers;
        // For each syllable its amplitude and then one jitter factor per bar; after the syllables,
        // one level per pause bar. In the second case 0.55 * 0.8 * 0.5 is 0.22, which gives 8.4
        // and is drawn as 8.
        std::deque<double> reals;
        std::vector<double> heights;
    };
    const std::vector<Case> cases = {
        // One syllable of 3 at full amplitude and no jitter: half a sine (0.5, 1, 0.5); two pause bars.
        {"shortest syllable", {1, 3, 2}, {1.0, 1.0, 1.0, 1.0, 0.0, 0.079}, {14, 24, 14, 4, 6}},
        // The least that one refill adds: one syllable of 3, one pause bar.
        {"shortest utterance", {1, 3, 1}, {0.55, 0.8, 0.8, 0.8, 0.0}, {8, 12, 8, 4}},
        // The most: three syllables of 5, two pause bars (17 heights).
        {"longest utterance",
         {3, 5, 5, 5, 2},
         {1.0, 1.05, 1.05, 1.05, 1.05, 1.05, 1.0, 1.05, 1.05, 1.05, 1.05, 1.05, 1.0, 1.05, 1.05, 1.05, 1.05, 1.05,
          0.0, 0.0},
         {10, 20, 24, 20, 10, 10, 20, 24, 20, 10, 10, 20, 24, 20, 10, 4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceGenerator voice(std::make_unique<ScriptedRandom>(c.integers, c.reals));
        voice.refill();
        EXPECT_EQ(std::vector<double>(voice.pending().begin(), voice.pending().end()), c.heights);
    }
}

TEST(VoiceGenerator, SystemRandomStaysInItsBounds) {
    VoiceGenerator voice;
    for (int i = 0; i < 500; ++i) {
        // Nothing is taken out between refills, so the growth of the queue is exactly what one
        // refill added.
        const size_t before = voice.pending().size();
        voice.refill();
        const size_t added = voice.pending().size() - before;
        ASSERT_GE(added, 4u);
        ASSERT_LE(added, 17u);
    }
    std::set<double> seen;
    while (!voice.pending().empty()) {
        const double h = voice.next();
        ASSERT_GE(h, 4);
        ASSERT_LE(h, 24);
        // Heights come in steps of 2, so an odd or fractional one would mean that a value missed
        // quantizing.
        ASSERT_EQ(std::fmod(h, 2.0), 0);
        seen.insert(h);
    }
    EXPECT_GT(seen.size(), 5u);
    // next() refills by itself.
    EXPECT_GE(voice.next(), 4);
}

TEST(WaveModel, StartsWithFourteenBars) {
    WaveModel model(std::make_unique<LowRandom>());
    ASSERT_EQ(model.bars().size(), 14u);
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(model.bars()[i].id, static_cast<int64_t>(i));
    EXPECT_EQ(model.nextID(), 14);
    EXPECT_EQ(model.offset(), 0);
    // No date is held before the first advance(), which is why that call can only record one.
    EXPECT_FALSE(model.lastDate());
}

TEST(WaveModel, Advance) {
    WaveModel model(std::make_unique<LowRandom>());
    struct Step {
        const char* name;
        double date;
        bool running;
        int shift;
        double offset;
        int64_t firstId;
        int64_t nextId;
    };
    // Each step builds on the one before, so their order matters. The third adds 0.1 * 45 = 4.5 to
    // 2.25, making 6.75; one pitch of 6 is taken off, leaving 0.75, and bar 0 gives way to bar 14.
    const std::vector<Step> steps = {
        {"first call only records the date", 10.0, true, 0, 0, 0, 14},
        {"50 ms at 45 pt/s", 10.05, true, 2, 2.25, 0, 14},
        {"a 1 s gap counts as 0.1 s and drops a bar", 11.05, true, 1, 0.75, 1, 15},
        {"a negative gap moves nothing", 10.5, true, 1, 0.75, 1, 15},
        {"not running moves nothing", 10.6, false, 1, 0.75, 1, 15},
        {"0.1 s after the paused step", 10.7, true, 5, 5.25, 1, 15},
        {"rounds to the nearest point", 10.71, true, 6, 5.7, 1, 15},
        {"past a whole pitch: next bar drops", 10.72, true, 0, 0.15, 2, 16},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(model.advance(s.date, s.running), s.shift);
        EXPECT_NEAR(model.offset(), s.offset, 1e-9);
        // The date is recorded even when time ran backwards or the wave was paused, so the next
        // step counts only from there.
        EXPECT_EQ(model.lastDate(), s.date);
        ASSERT_EQ(model.bars().size(), 14u);
        EXPECT_EQ(model.bars().front().id, s.firstId);
        EXPECT_EQ(model.bars().back().id, s.nextId - 1);
        EXPECT_EQ(model.nextID(), s.nextId);
    }
}

TEST(WaveModel, LongRunKeepsItsInvariants) {
    WaveModel model;
    double date = 0;
    int64_t lastFirst = 0;
    for (int i = 0; i < 2000; ++i) {
        // Every seventh step is longer than the 0.1 s limit, which mixes capped jumps with
        // ordinary frames.
        date += (i % 7 == 0) ? 0.3 : 1.0 / 60;
        const int shift = model.advance(date, true);
        ASSERT_GE(model.offset(), 0);
        ASSERT_LT(model.offset(), 6);
        ASSERT_GE(shift, 0);
        // The shift may reach 6 although the offset stays below it, because 5.7 rounds up.
        ASSERT_LE(shift, 6);
        ASSERT_EQ(model.bars().size(), 14u);
        ASSERT_GE(model.bars().front().id, lastFirst);  // ids only grow
        lastFirst = model.bars().front().id;
        // Ids stay consecutive, so a bar that leaves at the front is matched by one new bar at the
        // back.
        for (size_t b = 1; b < model.bars().size(); ++b) ASSERT_EQ(model.bars()[b].id, model.bars()[b - 1].id + 1);
    }
}

class LiveWaveViewTest : public ::testing::Test {
protected:
    void SetUp() override { pill::test::overlayApplication(); }
    SteppedTime time;
};

TEST_F(LiveWaveViewTest, GrowsFromRestWhenShownThenScrolls) {
    QWidget host;
    // Declared after its parent, so it is destroyed first and leaves the host's children before
    // the host would delete it.
    LiveWaveView wave(time.ticker, 66, &host);
    EXPECT_EQ(wave.size(), QSize(66, 26));
    ASSERT_EQ(wave.model().bars().size(), 14u);
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(wave.drawnHeight(i), 4);
    EXPECT_FALSE(wave.hasGrown());
    EXPECT_FALSE(wave.wantsFrames());

    host.show();
    EXPECT_TRUE(wave.hasGrown());
    EXPECT_TRUE(wave.wantsFrames());
    time.step(96);  // part-way through the 0.25 s growth
    bool between = false;
    for (size_t i = 0; i < 14; ++i) {
        const double h = wave.model().bars()[i].height;
        // A bar whose own height is 4 has nothing to grow, so only taller ones can show that
        // growth is under way.
        if (h > 4 && wave.drawnHeight(i) > 4 && wave.drawnHeight(i) < h) between = true;
    }
    EXPECT_TRUE(between);
    // Brings the total to 256 ms, just past the growth, so drawn and model heights must now agree.
    time.step(160);
    for (size_t i = 0; i < 14; ++i) EXPECT_DOUBLE_EQ(wave.drawnHeight(i), wave.model().bars()[i].height);
    EXPECT_GT(wave.model().nextID(), 14);  // 0.25 s at 45 pt/s is nearly two bars
    EXPECT_EQ(wave.drawnColor(), OverlayPalette(ColorScheme::light).wave);
}

TEST_F(LiveWaveViewTest, PausedBarsRestInPausedDotAndNothingMoves) {
    QWidget host;
    LiveWaveView wave(time.ticker, 66, &host);
    wave.setColorScheme(ColorScheme::dark);
    host.show();
    time.step(500);
    wave.setPaused(true);
    time.step(170);  // the settle animation (0.16 s)
    for (size_t i = 0; i < 14; ++i) EXPECT_DOUBLE_EQ(wave.drawnHeight(i), 4);
    EXPECT_EQ(wave.drawnColor(), OverlayPalette(ColorScheme::dark).pausedDot);
    EXPECT_FALSE(wave.wantsFrames());
    EXPECT_TRUE(time.ticker.isIdle());
    // A copy, not a reference, so the later comparison is with the row as it was at the pause.
    const auto bars = wave.model().bars();
    const double offset = wave.model().offset();
    time.step(3000);
    EXPECT_EQ(wave.model().bars(), bars);
    EXPECT_EQ(wave.model().offset(), offset);

    // Resuming after 3 s moves the row by at most 4.5 points on its first step, and the bars grow back.
    wave.setPaused(false);
    time.step(16);
    // Counts 6 points for each bar dropped, since the offset falls back when one leaves: going
    // from 5 to 3.5 with one bar gone is -1.5 + 6 = 4.5. That is also the most one step can move,
    // 0.1 s at 45 points a second.
    const double moved = wave.model().offset() - offset + 6.0 * static_cast<double>(wave.model().bars().front().id - bars.front().id);
    EXPECT_GT(moved, 0);
    EXPECT_LE(moved, 4.5 + 1e-9);
    time.step(170);
    for (size_t i = 0; i < 14; ++i) EXPECT_DOUBLE_EQ(wave.drawnHeight(i), wave.model().bars()[i].height);
    EXPECT_EQ(wave.drawnColor(), OverlayPalette(ColorScheme::dark).wave);
}

TEST_F(LiveWaveViewTest, ReducedMotionKeepsHeightsAndDoesNotScroll) {
    QWidget host;
    LiveWaveView wave(time.ticker, 36, &host);
    // Set before the host is shown, so the view never starts to scroll.
    wave.setReduceMotion(true);
    host.show();
    time.step(300);
    const auto bars = wave.model().bars();
    time.step(2000);
    EXPECT_EQ(wave.model().bars(), bars);
    EXPECT_EQ(wave.shift(), 0);
    // Unlike a paused wave, this one keeps its varied heights and its normal colour; only the
    // movement is gone.
    for (size_t i = 0; i < 14; ++i) EXPECT_DOUBLE_EQ(wave.drawnHeight(i), bars[i].height);
    EXPECT_EQ(wave.drawnColor(), OverlayPalette(ColorScheme::light).wave);
    EXPECT_FALSE(wave.wantsFrames());
    EXPECT_EQ(wave.size(), QSize(36, 26));
}

TEST_F(LiveWaveViewTest, HiddenWaveAsksForNoFrames) {
    QWidget host;
    LiveWaveView wave(time.ticker, 66, &host);
    host.show();
    EXPECT_TRUE(wave.wantsFrames());
    // Hiding the parent hides the wave too. It gives up its frames at once, even though its growth
    // had only just begun.
    host.hide();
    EXPECT_FALSE(wave.wantsFrames());
    EXPECT_TRUE(time.ticker.isIdle());
}
