/*
 * Feeds runs of frame levels to the noise floor tracker and checks the floor it reports and the
 * speech threshold derived from it. The expected values describe a minimum over the last 78
 * accepted frames, held at -65 dBFS or below until 24 have arrived. The threshold sits 9 dB above
 * that floor, limited to the caller's bounds. Levels go in and thresholds come out as linear
 * amplitudes, while floors and bounds are in dBFS, so rmsAt converts between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Services/Recording/MicNoiseFloor.h"

using namespace pill;

namespace {

// A linear RMS or amplitude from its level in dBFS.
float rmsAt(float db) { return std::pow(10.0f, db / 20.0f); }

// A run of count consecutive frames at the same level; a case's history is several runs played in
// order.
struct Frames {
    float db;
    int count;
};

}  // namespace

TEST(MicNoiseFloor, FloorAndThresholdTable) {
    struct Case {
        const char* name;
        std::vector<Frames> history;
        float lowerDb, upperDb;
        float floorDb;
        float thresholdDb;
    };
    // For a floor of -50 the threshold is -50 + 9 = -41, inside -70 to -35. A floor of -80 gives
    // -71, raised to -70, and one of -20 gives -11, lowered to -35. With crossed bounds -30 and
    // -50, a floor of -60 gives -51, raised to -30 and then cut to -50, so the upper limit has to
    // be applied last.
    const std::vector<Case> cases = {
        {"empty history", {}, -70, -35, -65, -56},
        {"ten frames at -80: the lower bound holds", {{-80, 10}}, -70, -35, -80, -70},
        {"ten frames at -50: capped during warm-up", {{-50, 10}}, -70, -35, -65, -56},
        {"23 frames at -50: still warming up", {{-50, 23}}, -70, -35, -65, -56},
        {"24 frames at -50: the floor is the quietest frame", {{-50, 24}}, -70, -35, -50, -41},
        {"30 frames at -20: the upper bound holds", {{-20, 30}}, -70, -35, -20, -35},
        {"a quiet frame among loud ones sets the floor", {{-50, 30}, {-60, 1}, {-50, 10}}, -70, -35, -60, -51},
        {"a single point range: always that", {{-80, 30}}, -40, -40, -80, -40},
        {"a single point range with a loud floor", {{-20, 30}}, -40, -40, -20, -40},
        {"a single point range and no history", {}, -40, -40, -65, -40},
        {"frames at exactly -88 are kept", {{-88, 30}}, -70, -35, -88, -70},
        {"the 79th frame pushes out the first", {{-85, 1}, {-50, 78}}, -70, -35, -50, -41},
        {"a quiet frame rules the next 78 only", {{-85, 1}, {-50, 77}}, -70, -35, -85, -70},
        {"crossed bounds: the upper one wins", {{-60, 30}}, -30, -50, -60, -50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicNoiseFloor floor;
        for (const Frames& f : c.history) {
            for (int i = 0; i < f.count; ++i) floor.update(rmsAt(f.db));
        }
        EXPECT_NEAR(floor.floorDb(), c.floorDb, 1e-3);
        // The tolerance is relative because the thresholds are linear and span from about 0.0003
        // at -70 dBFS to 0.018 at -35; 1e-4 is just under 0.001 dB.
        EXPECT_NEAR(floor.threshold(c.lowerDb, c.upperDb), rmsAt(c.thresholdDb), rmsAt(c.thresholdDb) * 1e-4);
    }
}

TEST(MicNoiseFloor, DocumentedThresholdValues) {
    MicNoiseFloor floor;
    EXPECT_NEAR(floor.threshold(-70, -35), 0.001585f, 1e-6);
    EXPECT_FLOAT_EQ(floor.threshold(-40, -40), 0.01f);
}

TEST(MicNoiseFloor, LevelsBelowMinus88AndNotANumberAreIgnored) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float rms : {0.0f, -1.0f, rmsAt(-88.5f), rmsAt(-120.0f), nan, -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(rms);
        MicNoiseFloor floor;
        // One frame short of the 24 that end the warm-up, so a wrongly counted level would show up
        // in the floor as well as in the history size.
        for (int i = 0; i < 23; ++i) floor.update(rmsAt(-50));
        floor.update(rms);  // ignored: the history stays at 23
        EXPECT_EQ(floor.historySize(), 23u);
        EXPECT_EQ(floor.floorDb(), -65.0f);
        // The 24th accepted frame ends the warm-up, and the floor jumps from the -65 cap to the
        // real minimum.
        floor.update(rmsAt(-50));
        EXPECT_NEAR(floor.floorDb(), -50.0f, 1e-3);
    }
}

TEST(MicNoiseFloor, HistoryNeverHoldsMoreThan78AndResetEmptiesIt) {
    MicNoiseFloor floor;
    // Levels cycle from -60 to -54 with a period of 7, so any window of 78 frames contains a -60
    // and the expected floor does not depend on where the run stops.
    for (int i = 0; i < 500; ++i) floor.update(rmsAt(-60.0f + (i % 7)));
    EXPECT_EQ(floor.historySize(), 78u);
    EXPECT_NEAR(floor.floorDb(), -60.0f, 1e-3);
    floor.reset();
    EXPECT_EQ(floor.historySize(), 0u);
    EXPECT_EQ(floor.floorDb(), -65.0f);
    EXPECT_NEAR(floor.threshold(-70, -35), rmsAt(-56), 1e-7);
}

TEST(MicNoiseFloor, ThresholdIsNeverNotANumber) {
    MicNoiseFloor floor;
    // Positive infinity is accepted, unlike the levels ignored above. The floor becomes infinite,
    // and the upper bound brings the threshold back to -35; had the frames been dropped, it would
    // be -56.
    for (int i = 0; i < 30; ++i) floor.update(std::numeric_limits<float>::infinity());
    const float t = floor.threshold(-70, -35);
    EXPECT_FALSE(std::isnan(t));
    EXPECT_NEAR(t, rmsAt(-35), 1e-6);
}
