/*
 * Tests the gate that turns a row of speech probabilities into an on/off state with a delayed
 * switch-off. Each table row feeds one sequence into a new gate and compares the answer after
 * every frame, then the count of low frames at the end. The helpers only build those sequences and
 * the expected answers. A last test covers reset.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "Services/Recording/SpeechGate.h"

using namespace pill;

namespace {

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parentheses matter: braces would make a list of two elements instead of count copies of p.
std::vector<float> times(float p, int count) { return std::vector<float>(count, p); }

// On for n - 1 frames, off on the last.
std::vector<bool> onThenOff(int n) {
    // Needs n of at least 1, since back() on an empty vector is undefined.
    std::vector<bool> v(n, true);
    v.back() = false;
    return v;
}

}  // namespace

TEST(SpeechGate, HangoverTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        // One answer per probability, in the same order.
        std::vector<bool> expected;
        int counterAfter;
    };
    // The eighth low frame switches off, and the count is 0 again afterwards. With 0.4 in between,
    // 1 + 3 + 5 + 5 frames make 14, and the low ones are 3 + 5 = 8, so only the last answer is
    // off. After a second speech frame the five earlier low frames no longer count, so 1 + 5 + 1 +
    // 8 puts the switch-off at the fifteenth frame.
    const std::vector<Case> cases = {
        {"off at rest", {0.0f}, {false}, 0},
        {"on at once at 0.5", {0.5f}, {true}, 0},
        {"seven low frames keep it on", join({{1.0f}, times(0.0f, 7)}), std::vector<bool>(8, true), 7},
        {"the eighth low frame turns it off", join({{1.0f}, times(0.0f, 8)}), onThenOff(9), 0},
        {"a speech frame restarts the count", join({{1.0f}, times(0.0f, 5), {1.0f}, times(0.0f, 8)}),
         onThenOff(15), 0},
        {"0.4 keeps it on for ever", join({{1.0f}, times(0.4f, 50)}), std::vector<bool>(51, true), 0},
        {"0.4 between low frames neither counts nor resets",
         join({{1.0f}, times(0.0f, 3), times(0.4f, 5), times(0.0f, 5)}), onThenOff(14), 0},
        {"off and 0.45 stays off", {0.45f, 0.45f}, {false, false}, 0},
        {"off and low frames do not count", times(0.0f, 10), std::vector<bool>(10, false), 0},
        {"exactly 0.35 is not low", join({{1.0f}, times(0.35f, 20)}), std::vector<bool>(21, true), 0},
        {"just below 0.35 is low", join({{1.0f}, times(0.3499f, 3)}), std::vector<bool>(4, true), 3},
        {"NaN keeps the state and the count", join({{1.0f}, times(0.0f, 2), times(nan, 10)}),
         std::vector<bool>(13, true), 2},
        {"NaN while off stays off", {nan}, {false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row with lists of different length would make the loop read past the end of the
        // shorter one.
        ASSERT_EQ(c.probabilities.size(), c.expected.size());
        SpeechGate gate;
        for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
            EXPECT_EQ(gate.update(c.probabilities[i]), c.expected[i]) << "frame " << i;
            EXPECT_EQ(gate.isSpeaking(), c.expected[i]);
        }
        EXPECT_EQ(gate.redemptionCounter(), c.counterAfter);
    }
}

TEST(SpeechGate, ResetTurnsItOffAndClearsTheCount) {
    SpeechGate gate;
    gate.update(1.0f);
    gate.update(0.0f);
    gate.reset();
    EXPECT_FALSE(gate.isSpeaking());
    EXPECT_EQ(gate.redemptionCounter(), 0);
    // Without the reset this would be only the second low frame, and the gate would still answer
    // true.
    EXPECT_FALSE(gate.update(0.0f));
}
