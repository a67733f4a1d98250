// The recorder's level values and the system-audio start gate.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "Platform/Clock.h"
#include "Services/LogText.h"
#include "Services/Recording/LevelStats.h"
#include "Services/Recording/SessionRecorder.h"
#include "Services/Recording/StartGate.h"

using namespace pill;

// Samples or finished readings go into running levels, which are read back as RMS and peak, and an
// aggregator gives out a reading once it holds enough samples. A start gate passes a start's
// result from one thread to a waiting one, with a manual clock deciding the time-out. The text
// checks compare against fixed strings or against the JSON library's own output.
TEST(LevelStats, EmptyReadsNotAvailable) {
    LevelStats s;
    EXPECT_EQ(s.rmsDb(), "n/a");
    EXPECT_EQ(s.peakDb(), "n/a");
    s.add(std::span<const int16_t>{});
    EXPECT_EQ(s.count, 0);
}

TEST(LevelStats, FullScaleNegativeSampleCountsAsOne) {
    LevelStats s;
    std::vector<int16_t> samples = {-32768, 16384};
    s.add(samples);
    EXPECT_EQ(s.count, 2);
    // Samples are scaled by 32768, so -32768 gives exactly 1.0 and 16384 gives 0.5.
    EXPECT_FLOAT_EQ(s.peak, 1.0f);
    EXPECT_EQ(s.peakDb(), "0.0dBFS");
    EXPECT_EQ(s.rmsDb(), "-2.0dBFS");  // sqrt((1 + 0.25) / 2)
}

TEST(LevelStats, RmsReadingsAddWeightedByCount) {
    LevelStats s;
    s.add(0.1f, 1024);
    s.add(0.0f, 1024);
    // Squares are averaged by count: (0.01 * 1024 + 0) / 2048 = 0.005, about -23.0 dB. Averaging
    // the RMS values themselves would give 0.05, about -26.0 dB.
    EXPECT_EQ(s.rmsDb(), LevelStats::db(std::sqrt(0.01 / 2)));
    EXPECT_FLOAT_EQ(s.peak, 0.1f);
}

TEST(LevelStats, DecibelsBottomOutAtMinusOneHundredEighty) {
    EXPECT_EQ(LevelStats::db(0), "-180.0dBFS");
    EXPECT_EQ(LevelStats::db(1), "0.0dBFS");
    EXPECT_EQ(LevelStats::db(0.00316), "-50.0dBFS");
}

TEST(LevelAggregator, GivesAReadingOnlyFromTheMinimumAndStartsOver) {
    LevelAggregator a;
    LevelAggregator::Reading r;
    a.add(std::vector<int16_t>(512, 16384), false);
    // A refused take keeps the 512 samples, so the next 512 complete the reading at exactly 1024.
    EXPECT_FALSE(a.take(1024, r));
    a.add(std::vector<int16_t>(512, -16384), true);
    ASSERT_TRUE(a.take(1024, r));
    EXPECT_FLOAT_EQ(r.rms, 0.5f);
    EXPECT_FLOAT_EQ(r.peak, 0.5f);
    EXPECT_TRUE(r.isSpeech);
    EXPECT_EQ(a.count, 0);
    EXPECT_FALSE(a.speech);
    EXPECT_FALSE(a.take(1, r));
}

TEST(StartGate, ResultBeforeTheWaitIsTaken) {
    ManualClock clock;
    StartGate gate(clock);
    EXPECT_TRUE(gate.finish({true, {}}));
    // Nothing moves the clock here, so the wait ends only because the gate kept the earlier
    // result.
    auto r = gate.wait(4000);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
}

TEST(StartGate, FailureTextIsHandedOver) {
    ManualClock clock;
    StartGate gate(clock);
    std::thread starter([&] { gate.finish({false, "noInputFormat"}); });
    auto r = gate.wait(4000);
    // The join comes before the assertions: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process.
    starter.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, "noInputFormat");
}

TEST(StartGate, AStartAfterTheTimeOutLearnsItWasAbandoned) {
    ManualClock clock;
    StartGate gate(clock);
    // A deferred task would never report ready, and the loop below would not end. That loop moves
    // time in steps because the waiting thread may enter the gate after the clock has already
    // moved.
    auto waiting = std::async(std::launch::async, [&] { return gate.wait(4000); });
    while (waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advance(500);
    EXPECT_FALSE(waiting.get().has_value());
    EXPECT_FALSE(gate.finish({true, {}})) << "the late start must stop its capture";
}

TEST(SecondsText, KeepsAtLeastOneDecimal) {
    EXPECT_EQ(pill::secondsText(2), "2.0");
    EXPECT_EQ(pill::secondsText(4), "4.0");
    EXPECT_EQ(pill::secondsText(2.5), "2.5");
    EXPECT_EQ(pill::secondsText(0.25), "0.25");
}

// The level event's payload written as text is the library's own text for the payload's document.
TEST(LevelPayload, TextIsTheDocumentsCompactJson) {
    struct Case {
        const char* what;
        std::string sessionId;
        SessionRecorder::LevelPayload level;
    };
    const float denormal = std::numeric_limits<float>::denorm_min();
    const Case cases[] = {
        {"silence", "s1", {0.0f, 0.0f, false, 64}},
        {"a quiet frame", "s1", {0.000123f, 0.0009765625f, false, 128}},
        {"speech", "session-42", {0.0708f, 0.5f, true, 3'600'000}},
        {"full scale", "s1", {1.0f, 1.0f, true, 64}},
        {"the smallest levels", "s1", {denormal, 1e-9f, false, 0}},
        {"levels with long digits", "s1", {0.1f, 0.30000001192092896f, true, 9'223'372'036'854'775'807}},
        {"an id to escape", "a \"quoted\"\\id\twith é", {0.25f, 0.75f, false, 192}},
    };
    // One string serves all the cases, so the writer has to replace its contents; appended text
    // would fail the second comparison.
    std::string text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The writer takes the id as finished JSON text, with quotes and escapes already in place.
        const std::string idJson = nlohmann::json(c.sessionId).dump();
        SessionRecorder::writeLevelPayload(text, idJson, c.level);
        EXPECT_EQ(text, SessionRecorder::levelPayload(c.sessionId, c.level).dump());
    }
    // A level that is not a number goes out as null, as the library writes it.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        for (const SessionRecorder::LevelPayload& level :
             {SessionRecorder::LevelPayload{bad, 0.5f, false, 64}, SessionRecorder::LevelPayload{0.5f, bad, false, 64}}) {
            SessionRecorder::writeLevelPayload(text, "\"s1\"", level);
            EXPECT_EQ(text, SessionRecorder::levelPayload("s1", level).dump());
        }
    }
}
