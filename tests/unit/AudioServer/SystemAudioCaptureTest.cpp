#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <sstream>

#include "support/AudioServerTest.h"
#include "Platform/Clock.h"
#include "Services/Audio/AudioCaptureError.h"
#include "Services/Audio/DefaultOutput.h"
#include "Services/Audio/SystemAudioCapture.h"
#include "Services/Audio/SystemAudioPermission.h"

using namespace pill;
using namespace pill::test;

using SystemAudioCaptureTest = AudioServerTest;

TEST_F(SystemAudioCaptureTest, AudioPlayedToTheSpeakersComesBack) {
    const auto wav = speech("speakers", "what the speakers play");
    PcmCollector pcm;
    SystemAudioCapture capture;
    capture.start(pcm.handler(), [] {}, OutputLookUp::once);
    EXPECT_EQ(capture.monitorSourceName(), "speakers.monitor");
    // The null sink runs at its default or alternate rate, whichever the server chose.
    EXPECT_THAT(capture.diagnostics(),
                ::testing::ContainsRegex("^clock=Rig Speakers \\(id 0\\) playback=Rig Speakers \\(id 0\\) "
                                         "format=(48000|44100)Hz\\(tap (48000|44100)Hz\\)/2ch interleaved=true"));
    auto player = rig().play("speakers", wav.string());
    ASSERT_TRUE(player.wait(15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    capture.stop();
    const auto samples = pcm.samples();
    EXPECT_GT(loudestWindowDb(samples), -30.0);
    EXPECT_GT(loudSpan(samples, -50), 8000u);
    capture.stop();  // twice is harmless
}

TEST_F(SystemAudioCaptureTest, AnIdleSpeakerMonitorKeepsDeliveringSilence) {
    PcmCollector pcm;
    SystemAudioCapture capture;
    capture.start(pcm.handler(), [] {}, OutputLookUp::once);
    // The first buffers of an idle monitor can take a while; wait for data, not for time.
    ASSERT_TRUE(pcm.waitForSamples(16000, 6000));
    const auto samples = pcm.samples();
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));
    const size_t before = pcm.buffers();
    ASSERT_TRUE(pcm.waitForSamples(samples.size() + 4800, 3000));
    EXPECT_GT(pcm.buffers(), before);
    capture.stop();
    EXPECT_THAT(capture.diagnostics(), ::testing::HasSubstr("droppedConversion=0"));
}

TEST_F(SystemAudioCaptureTest, ChangingTheDefaultOutputReconfiguresOnceTheDefaultInputNever) {
    SystemAudioCapture capture;
    std::atomic<int> reconfigured{0};
    capture.start([](std::span<const uint8_t>) {}, [&] { reconfigured.fetch_add(1); }, OutputLookUp::once);
    // A default-input change is not ours to report.
    ASSERT_EQ(rig().pactl("set-default-source mic2"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(reconfigured.load(), 0);
    ASSERT_EQ(rig().pactl("set-default-source mic"), 0);

    ASSERT_EQ(rig().pactl("set-default-sink mic-feed"), 0);
    EXPECT_TRUE(eventually([&] { return reconfigured.load() == 1; }, 5000));
    ASSERT_EQ(rig().pactl("set-default-sink speakers"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reconfigured.load(), 1);
    capture.stop();
    // After stop no listener fires again.
    ASSERT_EQ(rig().pactl("set-default-sink mic-feed"), 0);
    ASSERT_EQ(rig().pactl("set-default-sink speakers"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reconfigured.load(), 1);
}

TEST_F(SystemAudioCaptureTest, AbsentServerIsAnErrorAndUnsupported) {
    EXPECT_TRUE(SystemAudioPermission::supported());
    EXPECT_EQ(SystemAudioPermission::hostStatus(), "authorized");
    const std::string saved = rig().server();
    setenv("PULSE_SERVER", ("unix:" + (folder() / "no-such-socket").string()).c_str(), 1);
    EXPECT_FALSE(SystemAudioPermission::supported());
    EXPECT_EQ(SystemAudioPermission::hostStatus(), "unsupported");
    SystemAudioCapture capture;
    try {
        capture.start([](std::span<const uint8_t>) {}, [] {}, OutputLookUp::once);
        ADD_FAILURE() << "started";
    } catch (const AudioCaptureError& e) {
        EXPECT_EQ(e.kind(), AudioCaptureError::Kind::coreAudio);
        EXPECT_EQ(e.detail(), "connect to audio server");
    }
    capture.stop();
    setenv("PULSE_SERVER", saved.c_str(), 1);
}

TEST_F(SystemAudioCaptureTest, AServerThatDiesMidStreamAsksForReconfiguration) {
    PulseRig own;
    SystemAudioCapture capture;
    std::atomic<int> reconfigured{0};
    PcmCollector pcm;
    capture.start(pcm.handler(), [&] { reconfigured.fetch_add(1); }, OutputLookUp::once);
    ASSERT_EQ(kill(own.daemonPid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return reconfigured.load() == 1; }, 8000));
    capture.stop();
    EXPECT_EQ(reconfigured.load(), 1);
}

namespace {

// The rig with no output at all: its speakers, the only one, unloaded.
void removeTheOnlyOutput(PulseRig& rig) {
    rig.speakersAlone();
    ASSERT_EQ(rig.pactl("unload-module " + rig.module("sink_name=speakers ")), 0);
}

// A start that ended for want of an output fails as every start always has, and leaves no stream.
void expectNoOutputFound(std::future<void>& started, SystemAudioCapture& capture, PulseRig& rig) {
    try {
        started.get();
        ADD_FAILURE() << "started";
    } catch (const AudioCaptureError& e) {
        EXPECT_EQ(e.kind(), AudioCaptureError::Kind::coreAudio);
        EXPECT_EQ(e.detail(), "read default output device");
        EXPECT_EQ(e.status(), PA_ERR_NOENTITY);
    }
    capture.stop();
    EXPECT_EQ(rig.clientRecordStreams(), 0);
}

}  // namespace

// When the output recorded goes away the capture asks to be restarted, and the restart can come before the
// server has named the next output: PipeWire leaves that to its session manager, a few milliseconds later.
// That restart waits a short while for the server to name one, woken by its news (the clock here never
// moves).
TEST_F(SystemAudioCaptureTest, AStartWaitsForTheServerToNameAnOutput) {
    PulseRig own;
    removeTheOnlyOutput(own);
    ManualClock clock;
    SystemAudioCapture capture(clock);
    PcmCollector pcm;
    auto started =
        std::async(std::launch::async, [&] { capture.start(pcm.handler(), [] {}, OutputLookUp::awaitNext); });
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_EQ(own.pactl("load-module module-null-sink sink_name=headset"), 0);
    const bool ended = started.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A start that was never woken ends when its clock runs out, and with it the test.
    if (!ended) clock.advance(DefaultOutput::waitMs);
    ASSERT_TRUE(ended) << "the start was not woken by the new output";
    EXPECT_NO_THROW(started.get());
    EXPECT_EQ(capture.monitorSourceName(), "headset.monitor");
    EXPECT_TRUE(pcm.waitForSamples(3200, 5000));
    capture.stop();
}

// Without an output at all the start fails as it always did, once the wait is over on its clock.
TEST_F(SystemAudioCaptureTest, AStartWithoutAnyOutputFailsOnceTheWaitIsOver) {
    PulseRig own;
    removeTheOnlyOutput(own);
    ManualClock clock;
    SystemAudioCapture capture(clock);
    auto started = std::async(std::launch::async, [&] {
        capture.start([](std::span<const uint8_t>) {}, [] {}, OutputLookUp::awaitNext);
    });
    // Time for the start to be waiting before the clock moves.
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    clock.advance(DefaultOutput::waitMs - DefaultOutput::pollMs);
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    clock.advance(DefaultOutput::pollMs);
    ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    expectNoOutputFound(started, capture, own);
}

// Any other start (a session's first, the watchdog's retries) looks once: without an output it fails at
// once, and holds no one who waits for it (the clock here never moves).
TEST_F(SystemAudioCaptureTest, AStartThatLooksOnceFailsAtOnceWithoutAnyOutput) {
    PulseRig own;
    removeTheOnlyOutput(own);
    ManualClock clock;
    SystemAudioCapture capture(clock);
    auto started = std::async(std::launch::async, [&] {
        capture.start([](std::span<const uint8_t>) {}, [] {}, OutputLookUp::once);
    });
    EXPECT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "it waits";
    // Lets a start that waits end, so that the test does.
    clock.advance(DefaultOutput::waitMs);
    expectNoOutputFound(started, capture, own);
}

// The capture reads the default output, opens its stream and only then listens for changes: a change in
// between (a headset switching profiles as a call starts) would otherwise go unheard, and the capture
// would record the old output's monitor, silence and all, for the rest of the session.
struct ChangeDuringStart {
    const char* name;
    // Before the start, on the rig: the output the capture starts on.
    std::function<void(PulseRig&)> before;
    // In the gap between the stream's start and the listener.
    std::function<void(PulseRig&)> during;
    bool reconfigures;
};
void PrintTo(const ChangeDuringStart& c, std::ostream* os) { *os << c.name; }

namespace {

// The index of the module of the sink "headset" a case loads; empty when it is not loaded.
std::string headsetModule(const PulseRig& rig) {
    std::string modules;
    if (rig.pactl("list short modules", &modules) != 0) return {};
    std::istringstream lines(modules);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("sink_name=headset") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return {};
}

}  // namespace

class SystemAudioChangeDuringStart : public AudioServerTest,
                                     public ::testing::WithParamInterface<ChangeDuringStart> {
protected:
    void TearDown() override {
        if (IsSkipped()) return;
        if (auto module = headsetModule(rig()); !module.empty()) rig().pactl("unload-module " + module);
        rig().pactl("set-default-sink speakers");
        rig().pactl("set-default-source mic");
    }
};

TEST_P(SystemAudioChangeDuringStart, IsReportedOnceAsAReconfiguration) {
    const auto& change = GetParam();
    if (change.before) change.before(rig());
    SystemAudioCapture capture;
    std::atomic<int> reconfigured{0};
    capture.setBeforeListening([&] { change.during(rig()); });
    capture.start([](std::span<const uint8_t>) {}, [&] { reconfigured.fetch_add(1); }, OutputLookUp::once);
    if (change.reconfigures) {
        EXPECT_TRUE(eventually([&] { return reconfigured.load() == 1; }, 5000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reconfigured.load(), change.reconfigures ? 1 : 0);
    capture.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SystemAudioChangeDuringStart,
    ::testing::Values(
        ChangeDuringStart{"another_output_becomes_default", nullptr,
                          [](PulseRig& rig) { ASSERT_EQ(rig.pactl("set-default-sink mic-feed"), 0); }, true},
        // The output recorded goes away, and with it the stream on its monitor; the default falls back.
        ChangeDuringStart{"the_recorded_output_goes_away",
                          [](PulseRig& rig) {
                              ASSERT_EQ(rig.pactl("load-module module-null-sink sink_name=headset"), 0);
                              ASSERT_EQ(rig.pactl("set-default-sink headset"), 0);
                          },
                          [](PulseRig& rig) {
                              ASSERT_EQ(rig.pactl("unload-module " + headsetModule(rig)), 0);
                              // Until the stream's end has reached the capture.
                              ASSERT_TRUE(eventually(
                                  [&] { return rig.recordStreamSources(SystemAudioCapture::streamName).empty(); }, 5000));
                              std::this_thread::sleep_for(std::chrono::milliseconds(200));
                          },
                          true},
        ChangeDuringStart{"only_the_default_input_changes", nullptr,
                          [](PulseRig& rig) { ASSERT_EQ(rig.pactl("set-default-source mic2"), 0); }, false}),
    [](const ::testing::TestParamInfo<ChangeDuringStart>& info) { return std::string(info.param.name); });
