/*
 * Checks the high-pass filter from outside, by feeding it synthetic signals and comparing what
 * comes out. Gain is measured as the ratio of input to output RMS on steady sines, while the state
 * tests demand bit-exact equality between two runs that should be equivalent. Because a filter
 * object carries state from one call to the next, runs that are compared start from new objects,
 * except where reset itself is under test. The last tests feed NaN, infinities and the largest
 * finite floats, and expect finite output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "Services/Recording/HighPassFilter.h"

using namespace pill;

namespace {

constexpr int rate = 16000;

std::vector<float> sine(float hz, int samples, float amplitude = 10000.0f) {
    std::vector<float> out(samples);
    for (int i = 0; i < samples; ++i) {
        // The phase is computed in double and narrowed at the end, so rounding does not build up
        // as i grows.
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
    }
    return out;
}

// Reads v[from] up to v[from + count - 1] without a bounds check, so the range must lie inside the
// vector and count must not be zero.
double rms(const std::vector<float>& v, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / count);
}

// Attenuation in dB of a steady sine, measured over the second second (a whole number of periods for
// every frequency used here), after the first second has let the start-up transient die.
double attenuationDb(float cutoffHz, float hz) {
    HighPassFilter filter(cutoffHz);
    const std::vector<float> in = sine(hz, 2 * rate);
    const std::vector<float> out = filter.process(in);
    // Input over output, so a loss comes out positive: an output at half the input's RMS gives
    // about +6 dB.
    return 20.0 * std::log10(rms(in, rate, rate) / rms(out, rate, rate));
}

}  // namespace

// Expected values follow 10*log10(1 + (fc/f)^8). For 100 Hz through the 300 Hz filter that is
// 10*log10(1 + 3^8), about 38.2 dB.
TEST(HighPassFilter, GainsOfTheFourthOrderButterworth) {
    struct Case {
        float cutoffHz;
        float hz;
        double expectedDb;
        double toleranceDb;
    };
    const std::vector<Case> cases = {
        {120, 120, 3.0, 0.05},   // -3 dB at the cut-off
        {120, 50, 30.4, 0.5},    // (50/120)^4: about 30 dB down
        {120, 1000, 0.0, 0.01},  // the voice band passes
        {300, 300, 3.0, 0.05},
        {300, 1000, 0.0, 0.1},
        {300, 100, 38.2, 0.5},   // (100/300)^4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cutoffHz << " Hz filter, " << c.hz << " Hz sine");
        EXPECT_NEAR(attenuationDb(c.cutoffHz, c.hz), c.expectedDb, c.toleranceDb);
    }
}

TEST(HighPassFilter, ConstantInputDecaysToZero) {
    HighPassFilter filter(120);
    const std::vector<float> out = filter.process(std::vector<float>(rate, 20000.0f));
    EXPECT_GT(std::abs(out.front()), 1000.0f);  // the step goes through at first
    EXPECT_LT(std::abs(out.back()), 0.01f);
}

TEST(HighPassFilter, StateCarriesAcrossCallsAndEmptyCallsChangeNothing) {
    const std::vector<float> in = sine(440, 2048);
    HighPassFilter whole(120);
    const std::vector<float> expected = whole.process(in);

    HighPassFilter split(120);
    // The split at 1000 leaves 1048 samples for the third call, with an empty call between. If
    // either boundary lost state, the joined output would differ from sample 1000 on.
    std::vector<float> got = split.process(std::span<const float>(in.data(), 1000));
    EXPECT_TRUE(split.process(std::span<const float>()).empty());
    const std::vector<float> rest = split.process(std::span<const float>(in.data() + 1000, in.size() - 1000));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected);

    HighPassFilter inPlace(120);
    std::vector<float> buffer = in;
    inPlace.processInPlace(buffer);
    EXPECT_EQ(buffer, expected);
}

TEST(HighPassFilter, ResetStartsAgainFromZeroState) {
    const std::vector<float> block = sine(200, 1024, 1000.0f);
    HighPassFilter fresh(300);
    const std::vector<float> expected = fresh.process(block);

    HighPassFilter used(300);
    used.process(std::vector<float>(1024, 32767.0f));  // a loud block
    used.reset();
    // Reset clears the signal history but has to keep the configured cut-off.
    EXPECT_EQ(used.cutoffHz(), 300.0f);
    EXPECT_EQ(used.process(block), expected);
}

TEST(HighPassFilter, NonFiniteSamplesAreFilteredAsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        std::vector<float> in = sine(440, 2048);
        std::vector<float> asSilence = in;
        in[100] = bad;
        asSilence[100] = 0.0f;
        HighPassFilter a(120), b(120);
        const std::vector<float> out = a.process(in);
        // NaN never equals itself, so this comparison would also fail if both outputs held NaN.
        EXPECT_EQ(out, b.process(asSilence));
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(HighPassFilter, OverflowStartsTheFilterAgainInsteadOfPoisoningIt) {
    HighPassFilter filter(120);
    std::vector<float> in = sine(440, 4096);
    // These samples are finite, so replacing non-finite input with silence does not catch them; it
    // is the filter's own arithmetic that overflows. The sign alternates, from -max at 200 to +max
    // at 209.
    for (int i = 200; i < 210; ++i) in[i] = (i % 2 ? 1 : -1) * std::numeric_limits<float>::max();
    const std::vector<float> out = filter.process(in);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    // Long after the burst the filter passes the sine again.
    EXPECT_NEAR(rms(out, 3072, 1024), rms(in, 3072, 1024), 0.01 * rms(in, 3072, 1024));
}
