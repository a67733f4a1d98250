#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/AudioServerTest.h"
#include "Platform/PulseConnection.h"
#include "Services/Audio/AudioCaptureError.h"
#include "Services/Audio/MicrophoneCapture.h"
#include "Services/Audio/PulseCaptureFactory.h"
#include "support/StallingSocketProxy.h"

using namespace pill;
using namespace pill::test;

using MicrophoneCaptureTest = AudioServerTest;

namespace {

// The sources our microphone streams record, by name.
std::vector<std::string> pendrikMicStreams(const PulseRig& rig) { return rig.recordStreamSources("Pendrik Microphone"); }

// Whether, within 5 s, our microphone streams record `microphone` and our echo references `reference`
// (empty: none), and nothing else.
bool soonRecords(const PulseRig& rig, const std::string& microphone, const std::string& reference = "") {
    const std::vector<std::string> references = reference.empty() ? std::vector<std::string>{} : std::vector{reference};
    return eventually(
        [&] {
            return pendrikMicStreams(rig) == std::vector{microphone} &&
                   rig.recordStreamSources("Pendrik Echo Reference") == references;
        },
        5000);
}

// Whether at least 200 ms more arrive within 5 s.
bool recordsOn(PcmCollector& pcm) { return pcm.waitForSamples(pcm.samples().size() + 3200, 5000); }

}  // namespace

TEST_F(MicrophoneCaptureTest, SpeechIntoTheMicrophoneComesBackAs16kMonoS16) {
    const auto wav = speech("hello", "testing one two three");
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::raw);
    capture.start(std::nullopt, 4.0, pcm.handler());
    EXPECT_EQ(capture.deviceKey(), "Rig Microphone");
    EXPECT_EQ(capture.recordingSourceName(), "mic");
    EXPECT_FALSE(capture.voiceProcessing());
    auto player = rig().play("mic-feed", wav.string());
    ASSERT_TRUE(player.wait(15000));
    // The file is ~3 s; wait for the tail to arrive (bounded), not for wall time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto samples = pcm.samples();
    capture.stop();

    EXPECT_GT(loudestWindowDb(samples), -30.0);
    // 16 kHz: the loud part lasts as long as the spoken part of the file.
    const auto file = [&] {
        std::ifstream in(wav, std::ios::binary);
        return std::filesystem::file_size(wav);
    }();
    const double fileSpeechSeconds = (double(file) - 44) / 2 / 48000 - 0.3;
    const double capturedSeconds = double(loudSpan(samples, -50)) / 16000;
    EXPECT_NEAR(capturedSeconds, fileSpeechSeconds, 0.35 * fileSpeechSeconds);
    EXPECT_THAT(capture.diagnostics(), ::testing::HasSubstr("mode=raw"));
    EXPECT_THAT(capture.diagnostics(), ::testing::HasSubstr("device=Rig Microphone format=48000Hz/1ch"));
}

TEST_F(MicrophoneCaptureTest, ALabelSelectsTheSecondMicrophone) {
    const auto wav = speech("second", "second microphone");
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::raw);
    EXPECT_EQ(MicrophoneCapture::resolvedDeviceName(std::string("Rig Second Microphone (1234:5678)")),
              "Rig Second Microphone");
    capture.start(std::string("Rig Second Microphone (1234:5678)"), 4.0, pcm.handler());
    EXPECT_EQ(capture.deviceKey(), "Rig Second Microphone");
    EXPECT_EQ(capture.recordingSourceName(), "mic2");
    {
        // The default microphone's speech does not reach this capture...
        auto other = rig().play("mic-feed", wav.string());
        ASSERT_TRUE(other.wait(15000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(loudestWindowDb(pcm.samples()), -80.0);
    // ...its own does.
    auto own = rig().play("mic2-feed", wav.string());
    ASSERT_TRUE(own.wait(15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(loudestWindowDb(pcm.samples()), -30.0);
    capture.stop();
}

TEST_F(MicrophoneCaptureTest, AStereoMicrophoneWithOneSilentChannelRecordsTheLiveOne) {
    const auto mono = speech("stereo", "right channel only, one two three");
    const auto stereo = makeRightOnlyStereo(folder(), mono);
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::raw);
    capture.start(std::string("Rig Stereo Microphone"), 4.0, pcm.handler());
    auto player = rig().play("stereo-mic-feed", stereo.string());
    ASSERT_TRUE(player.wait(15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto samples = pcm.samples();
    const auto diagnostics = capture.diagnostics();
    capture.stop();
    EXPECT_THAT(diagnostics, ::testing::HasSubstr("format=48000Hz/2ch"));
    // After the choice the speech comes through at its level (channel 0 alone would be silent).
    const std::vector<int16_t> tail(samples.begin() + samples.size() / 2, samples.end());
    EXPECT_GT(loudestWindowDb(samples), -30.0);
    EXPECT_GT(loudSpan(samples, -50), 16000u);
}

TEST_F(MicrophoneCaptureTest, ProbeSeesSignalOrZerosAndStopTwiceIsHarmless) {
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::raw);
    capture.start(std::nullopt, 4.0, pcm.handler());
    // An idle remapped microphone delivers digital silence.
    const auto probe = capture.waitForSignal(3.0, 8);
    EXPECT_EQ(probe.kind, MicrophoneProbe::Kind::zeros);
    EXPECT_GE(probe.buffers, 8u);
    capture.stop();
    capture.stop();
}

// A source muted at the server (a laptop's mic-mute key) hands over exact zeros in either mode, whatever
// is said into it. The capture says whether the source it records is muted, and no other source counts.
TEST_F(MicrophoneCaptureTest, AMutedSourceIsReportedMutedAndAnUnmutedOneIsNot) {
    struct Case {
        MicrophoneMode mode;
        std::optional<std::string> label;
        std::string source;  // the source recorded, and the sink that feeds it
        std::string feed;
        std::string other;  // another microphone
    };
    const Case cases[] = {
        {MicrophoneMode::raw, std::nullopt, "mic", "mic-feed", "mic2"},
        {MicrophoneMode::voiceProcessing, std::nullopt, "mic", "mic-feed", "mic2"},
        {MicrophoneMode::raw, std::string("Rig Second Microphone"), "mic2", "mic2-feed", "mic"},
    };
    const auto wav = speech("muted", "one two three four five six seven eight nine ten");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " " + c.source);
        PcmCollector pcm;
        MicrophoneCapture capture(c.mode);
        EXPECT_FALSE(capture.sourceMuted(2000)) << "not started: not known";
        capture.start(c.label, 4.0, pcm.handler());
        ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
        EXPECT_FALSE(capture.sourceMuted(2000));
        ASSERT_EQ(rig().pactl("set-source-mute " + c.other + " 1"), 0);
        EXPECT_FALSE(capture.sourceMuted(2000)) << "only another microphone is muted";

        ASSERT_EQ(rig().pactl("set-source-mute " + c.source + " 1"), 0);
        EXPECT_TRUE(capture.sourceMuted(2000));
        auto player = rig().play(c.feed, wav.string());
        // Past what the voice processor still held from before the mute.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        pcm.clear();
        ASSERT_TRUE(pcm.waitForSamples(16000, 5000));
        const auto whileMuted = pcm.samples();
        EXPECT_TRUE(std::all_of(whileMuted.begin(), whileMuted.end(), [](int16_t s) { return s == 0; }));

        ASSERT_EQ(rig().pactl("set-source-mute " + c.source + " 0"), 0);
        ASSERT_EQ(rig().pactl("set-source-mute " + c.other + " 0"), 0);
        EXPECT_FALSE(capture.sourceMuted(2000));
        capture.stop();
        EXPECT_FALSE(capture.sourceMuted(2000)) << "stopped: not known";
    }
}

TEST_F(MicrophoneCaptureTest, UnloadingTheMicrophoneLosesTheCaptureAndNeverMovesIt) {
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::raw);
    capture.start(std::string("Rig Second Microphone"), 4.0, pcm.handler());
    std::atomic<int> lost{0};
    std::string lostText;
    std::mutex m;
    capture.setOnCaptureLost([&](const std::exception& e) {
        std::lock_guard<std::mutex> g(m);
        lostText = e.what();
        lost.fetch_add(1);
    });
    ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
    EXPECT_EQ(pendrikMicStreams(rig()).size(), 1u);

    rig().unplug("mic2");
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }, 5000));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_THAT(lostText, ::testing::HasSubstr("No such entity"));
    }
    // No stream of ours survives on another source, and nothing more is delivered.
    EXPECT_TRUE(pendrikMicStreams(rig()).empty());
    const size_t after = pcm.samples().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pcm.samples().size(), after);
    EXPECT_THAT(capture.diagnostics(), ::testing::HasSubstr("running=false"));
    EXPECT_GE(capture.configurationChanges(), 1u);
    capture.stop();
    rig().plug("mic2");
    EXPECT_EQ(lost.load(), 1);
}

TEST_F(MicrophoneCaptureTest, AnAbsentServerFailsTheStartPromptly) {
    const std::string saved = rig().server();
    setenv("PULSE_SERVER", ("unix:" + (folder() / "no-such-socket").string()).c_str(), 1);
    MicrophoneCapture capture(MicrophoneMode::raw);
    try {
        capture.start(std::nullopt, 4.0, [](std::span<const uint8_t>) {});
        ADD_FAILURE() << "started";
    } catch (const AudioCaptureError& e) {
        ADD_FAILURE() << e.text();
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("connect to audio server"));
    }
    EXPECT_EQ(MicrophoneCapture::resolvedDeviceName(std::string("Rig Microphone")), "default");
    EXPECT_EQ(MicrophoneCapture::audioServerIdentity(), "unknown");
    setenv("PULSE_SERVER", saved.c_str(), 1);
    EXPECT_EQ(MicrophoneCapture::audioServerIdentity(), "pulseaudio 16.1");
}

TEST_F(MicrophoneCaptureTest, AServerRefusingAccessIsPermissionDenied) {
    {
        std::ofstream(folder() / "wrong-cookie") << std::string(256, 'x');
    }
    setenv("PULSE_COOKIE", (folder() / "wrong-cookie").c_str(), 1);
    const std::string saved = rig().server();
    setenv("PULSE_SERVER", rig().deniedServer().c_str(), 1);
    MicrophoneCapture capture(MicrophoneMode::raw);
    try {
        capture.start(std::nullopt, 4.0, [](std::span<const uint8_t>) {});
        ADD_FAILURE() << "started";
    } catch (const AudioCaptureError& e) {
        EXPECT_EQ(e.kind(), AudioCaptureError::Kind::permissionDenied);
    }
    setenv("PULSE_SERVER", saved.c_str(), 1);
    unsetenv("PULSE_COOKIE");
}

// A start that finishes after its time-out is stopped at once, never left recording.
TEST_F(MicrophoneCaptureTest, AStartFinishingAfterItsTimeOutStopsItself) {
    const std::string socket = rig().server().substr(5);  // "unix:" + path
    StallingSocketProxy proxy(folder() / "stalling", socket);
    const std::string saved = rig().server();
    setenv("PULSE_SERVER", proxy.address().c_str(), 1);
    ManualClock clock;
    PcmCollector pcm;
    auto capture = std::make_unique<MicrophoneCapture>(MicrophoneMode::raw, clock);
    std::optional<std::string> error;
    std::thread starter([&] {
        try {
            capture->start(std::nullopt, 4.0, pcm.handler());
        } catch (const AudioCaptureError& e) {
            error = e.text();
        }
    });
    ASSERT_TRUE(eventually([&] { return proxy.accepted() == 1; }, 5000));
    clock.advance(4000);
    starter.join();
    EXPECT_EQ(error, "timedOut(\"mic engine start (mode=raw)\")");
    proxy.release();
    // The late start connects, finds itself abandoned and stops: its connection closes.
    EXPECT_TRUE(eventually([&] { return proxy.closed() == 1; }, 10000));
    EXPECT_TRUE(pendrikMicStreams(rig()).empty());
    EXPECT_THAT(capture->diagnostics(), ::testing::HasSubstr("running=false"));
    setenv("PULSE_SERVER", saved.c_str(), 1);
    capture.reset();
}

// A capture that records the default input follows it to a new default, but never to a monitor; a capture
// of a labelled device keeps that device.
TEST_F(MicrophoneCaptureTest, ACaptureOfTheDefaultInputFollowsItAndALabelledOneKeepsItsDevice) {
    struct Case {
        std::optional<std::string> label;
        const char* newDefault;
        const char* recorded;  // the source recorded afterwards
        const char* deviceKey;
        uint64_t configurationChanges;  // a monitor as the default is no change of microphone
    };
    const Case cases[] = {
        {std::nullopt, "mic2", "mic2", "Rig Second Microphone", 1},
        {std::string("Default - Rig Microphone"), "mic2", "mic2", "Rig Second Microphone", 1},
        {std::nullopt, "speakers.monitor", "mic", "Rig Microphone", 0},
        {std::string("Rig Microphone"), "mic2", "mic", "Rig Microphone", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.value_or("(no label)") + std::string(" -> ") + c.newDefault);
        PcmCollector pcm;
        MicrophoneCapture capture(MicrophoneMode::raw);
        capture.start(c.label, 4.0, pcm.handler());
        ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
        ASSERT_EQ(rig().pactl(std::string("set-default-source ") + c.newDefault), 0);
        if (c.configurationChanges) {
            EXPECT_TRUE(eventually([&] { return capture.configurationChanges() == c.configurationChanges; }, 5000));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(capture.configurationChanges(), 0u);
        }
        EXPECT_TRUE(eventually([&] { return capture.recordingSourceName() == c.recorded; }, 5000));
        // Recording goes on, from one stream of ours on that source.
        const size_t before = pcm.samples().size();
        EXPECT_TRUE(pcm.waitForSamples(before + 3200, 3000));
        EXPECT_EQ(pendrikMicStreams(rig()), std::vector<std::string>{c.recorded});
        EXPECT_EQ(capture.deviceKey(), c.deviceKey);
        EXPECT_THAT(capture.diagnostics(), ::testing::HasSubstr("running=true"));
        ASSERT_EQ(rig().pactl("set-default-source mic"), 0);
        capture.stop();
    }
}

// Voice processing cancels what the computer plays, which goes to the default output: when the user
// switches outputs, the echo reference records the new one's monitor, and the microphone goes on as it was.
TEST_F(MicrophoneCaptureTest, TheEchoReferenceFollowsTheDefaultOutput) {
    // Whether the echo reference soon records `monitor`, and nothing else.
    const auto referenceRecords = [](const std::string& monitor) {
        return eventually([&] { return rig().recordStreamSources("Pendrik Echo Reference") == std::vector{monitor}; },
                          5000);
    };
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::voiceProcessing);
    capture.start(std::nullopt, 4.0, pcm.handler());
    ASSERT_TRUE(capture.voiceProcessing());
    ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
    EXPECT_EQ(rig().recordStreamSources("Pendrik Echo Reference"), std::vector<std::string>{"speakers.monitor"});
    ASSERT_EQ(rig().pactl("set-default-sink mic2-feed"), 0);
    EXPECT_TRUE(referenceRecords("mic2-feed.monitor"));
    const size_t before = pcm.samples().size();
    EXPECT_TRUE(pcm.waitForSamples(before + 3200, 3000));
    EXPECT_EQ(pendrikMicStreams(rig()), std::vector<std::string>{"mic"});
    EXPECT_EQ(capture.configurationChanges(), 0u);
    ASSERT_EQ(rig().pactl("set-default-sink speakers"), 0);
    EXPECT_TRUE(referenceRecords("speakers.monitor"));
    capture.stop();
}

// The output the echo reference records goes away, or there is none yet: the reference records the next
// default output as soon as the server names one, and the microphone's own stream records on untouched
// meanwhile, voice-processed all along.
struct OutputLoss {
    const char* name;
    // On the rig (the speakers its only output) before the capture starts.
    std::function<void(PulseRig&)> before;
    std::function<void(PulseRig&)> loss;
    // The monitor the reference records then.
    const char* next;
};
void PrintTo(const OutputLoss& c, std::ostream* os) { *os << c.name; }

class EchoReferenceOutputLoss : public AudioServerTest, public ::testing::WithParamInterface<OutputLoss> {};

TEST_P(EchoReferenceOutputLoss, TheReferenceFollowsTheNextOutputAndTheMicrophoneRecordsOn) {
    const auto& c = GetParam();
    PulseRig own;
    own.speakersAlone();
    if (c.before) c.before(own);
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::voiceProcessing);
    capture.start(std::nullopt, 4.0, pcm.handler());
    ASSERT_TRUE(capture.voiceProcessing());
    ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
    c.loss(own);
    EXPECT_TRUE(eventually([&] { return own.recordStreamSources("Pendrik Echo Reference") == std::vector<std::string>{c.next}; },
                           5000));
    EXPECT_TRUE(recordsOn(pcm));
    EXPECT_EQ(pendrikMicStreams(own), std::vector<std::string>{"tone-mic"});
    EXPECT_EQ(capture.configurationChanges(), 0u);
    capture.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Losses, EchoReferenceOutputLoss,
    ::testing::Values(
        // PulseAudio names the next output before it ends the streams on the old one.
        OutputLoss{"another_output_is_named_at_once",
                   [](PulseRig& rig) {
                       ASSERT_EQ(rig.pactl("load-module module-null-sink sink_name=headset"), 0);
                       ASSERT_EQ(rig.pactl("set-default-sink headset"), 0);
                   },
                   [](PulseRig& rig) { ASSERT_EQ(rig.pactl("unload-module " + rig.module("sink_name=headset")), 0); },
                   "speakers.monitor"},
        // PipeWire's session manager names it a little later; here no output exists for a while.
        OutputLoss{"the_next_output_comes_later", nullptr,
                   [](PulseRig& rig) {
                       ASSERT_EQ(rig.pactl("unload-module " + rig.module("sink_name=speakers ")), 0);
                       std::this_thread::sleep_for(std::chrono::milliseconds(300));
                       ASSERT_EQ(rig.pactl("load-module module-null-sink sink_name=headset"), 0);
                   },
                   "headset.monitor"},
        // A capture that starts while no output exists (a headset's output switching profile).
        OutputLoss{"no_output_until_after_the_start",
                   [](PulseRig& rig) { ASSERT_EQ(rig.pactl("unload-module " + rig.module("sink_name=speakers ")), 0); },
                   [](PulseRig& rig) { ASSERT_EQ(rig.pactl("load-module module-null-sink sink_name=headset"), 0); },
                   "headset.monitor"}),
    [](const ::testing::TestParamInfo<OutputLoss>& info) { return std::string(info.param.name); });

TEST_F(MicrophoneCaptureTest, AServerThatDiesMidStreamLosesTheCapture) {
    PulseRig own;  // a daemon of this test's own, to kill
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::raw);
    capture.start(std::nullopt, 4.0, pcm.handler());
    std::atomic<int> lost{0};
    capture.setOnCaptureLost([&](const std::exception&) { lost.fetch_add(1); });
    ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
    ASSERT_EQ(kill(own.daemonPid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }, 8000));
    capture.stop();
    capture.stop();
    EXPECT_EQ(lost.load(), 1);
}

// A suspended source keeps the stream but sends nothing: each such change is followed, 0.6 s later, by a
// reinstall of the stream, at most three in the capture's life.
TEST_F(MicrophoneCaptureTest, SilentConfigurationChangesReinstallTheStreamThreeTimesAtMost) {
    ManualClock clock;
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::raw, clock);
    capture.start(std::string("Rig Second Microphone"), 4.0, pcm.handler());
    ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
    for (uint64_t change = 1; change <= 4; ++change) {
        SCOPED_TRACE(change);
        ASSERT_EQ(rig().pactl("suspend-source mic2 1"), 0);
        ASSERT_TRUE(eventually([&] { return capture.configurationChanges() == change; }, 5000));
        if (change <= 3) {
            // The reinstall timer is armed on the capture's queue just after the change is counted: keep
            // moving time until it has fired.
            EXPECT_TRUE(eventually(
                [&] {
                    clock.advance(MicrophoneCapture::reinstallDelayMs);
                    return capture.tapReinstalls() == change;
                },
                5000));
        } else {
            clock.advance(MicrophoneCapture::reinstallDelayMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(capture.tapReinstalls(), 3u);
        }
        ASSERT_EQ(rig().pactl("suspend-source mic2 0"), 0);
        // Recording again before the next change.
        const size_t before = pcm.samples().size();
        ASSERT_TRUE(pcm.waitForSamples(before + 1600, 5000));
    }
    EXPECT_EQ(capture.recordingSourceName(), "mic2");
    capture.stop();
}

// The recorder drops a capture whose start it gave up on (or that it stops) from its own queue: dropping
// it must not wait for the capture's queued step, which may take up to the server's time-out. The late
// start still stops itself.
TEST_F(MicrophoneCaptureTest, DroppingACaptureWhoseStartIsStillRunningReturnsAtOnce) {
    const std::string socket = rig().server().substr(5);  // "unix:" + path
    StallingSocketProxy proxy(folder() / "stalling-drop", socket);
    const std::string saved = rig().server();
    setenv("PULSE_SERVER", proxy.address().c_str(), 1);
    // The system clock: the dropped capture is deleted later, off this thread, and must not outlive it.
    PulseCaptureFactory factory("plovin-pill.test");
    std::shared_ptr<MicrophoneCapturing> capture = factory.makeMicrophone(MicrophoneMode::raw);
    PcmCollector pcm;
    EXPECT_THROW(capture->start(std::nullopt, 0.3, pcm.handler()), AudioCaptureError);
    ASSERT_EQ(proxy.accepted(), 1);
    capture->stop();

    std::atomic<bool> dropped{false};
    std::thread dropper([&] {
        capture.reset();
        dropped = true;
    });
    EXPECT_TRUE(eventually([&] { return dropped.load(); }, 2000)) << "dropping waited for the capture's start";
    EXPECT_EQ(proxy.closed(), 0);  // the start is still waiting for the server
    proxy.release();
    dropper.join();
    // The late start connects, finds itself abandoned and stops: its connection closes.
    EXPECT_TRUE(eventually([&] { return proxy.closed() == 1; }, 10000));
    EXPECT_TRUE(pendrikMicStreams(rig()).empty());
    setenv("PULSE_SERVER", saved.c_str(), 1);
}

// A server restarted behind socket activation (pulseaudio.socket, pipewire-pulse.socket) takes the
// capture's new connection at once. Over it the capture still follows the default input and, with voice
// processing, the default output, and it notices the next break.
TEST_F(MicrophoneCaptureTest, AfterAReconnectTheCaptureStillFollowsTheDefaultsAndSeesTheNextBreak) {
    PcmCollector pcm;
    MicrophoneCapture capture(MicrophoneMode::voiceProcessing);
    capture.start(std::nullopt, 4.0, pcm.handler());
    ASSERT_TRUE(capture.voiceProcessing());
    ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
    ASSERT_EQ(rig().dropClients("plovin-pill"), 1);
    EXPECT_TRUE(eventually([&] { return capture.configurationChanges() >= 1; }, 5000));
    EXPECT_TRUE(soonRecords(rig(), "mic", "speakers.monitor"));
    EXPECT_TRUE(recordsOn(pcm));

    const uint64_t changes = capture.configurationChanges();
    ASSERT_EQ(rig().pactl("set-default-source mic2"), 0);
    EXPECT_TRUE(eventually([&] { return capture.recordingSourceName() == "mic2"; }, 5000));
    EXPECT_EQ(capture.configurationChanges(), changes + 1);
    EXPECT_EQ(capture.deviceKey(), "Rig Second Microphone");
    ASSERT_EQ(rig().pactl("set-default-sink mic2-feed"), 0);
    EXPECT_TRUE(soonRecords(rig(), "mic2", "mic2-feed.monitor"));

    ASSERT_EQ(rig().dropClients("plovin-pill"), 1);
    EXPECT_TRUE(eventually([&] { return capture.configurationChanges() > changes + 1; }, 5000));
    EXPECT_TRUE(soonRecords(rig(), "mic2", "mic2-feed.monitor"));
    EXPECT_TRUE(recordsOn(pcm));
    EXPECT_THAT(capture.diagnostics(), ::testing::HasSubstr("running=true"));
    capture.stop();
    ASSERT_EQ(rig().pactl("set-default-source mic"), 0);
    ASSERT_EQ(rig().pactl("set-default-sink speakers"), 0);
}

// A voice-processed capture that is lost for good still hands on the half second its processor holds,
// whether its device vanished (the connection stays) or its server died (the capture let the connection go).
TEST_F(MicrophoneCaptureTest, ALostVoiceProcessedCaptureStillHandsOnWhatItHolds) {
    for (const bool serverDies : {false, true}) {
        SCOPED_TRACE(serverDies ? "server died" : "device vanished");
        std::unique_ptr<PulseRig> own;  // a daemon of this case's own, to kill
        if (serverDies) own = std::make_unique<PulseRig>();
        PcmCollector pcm;
        MicrophoneCapture capture(MicrophoneMode::voiceProcessing);
        capture.start(std::string("Rig Second Microphone"), 4.0, pcm.handler());
        ASSERT_TRUE(capture.voiceProcessing());
        std::atomic<int> lost{0};
        capture.setOnCaptureLost([&](const std::exception&) { lost.fetch_add(1); });
        // A second out: the hold, half a second behind, is full of the microphone's own samples.
        ASSERT_TRUE(pcm.waitForSamples(16000, 5000));
        if (serverDies) {
            ASSERT_EQ(kill(own->daemonPid(), SIGKILL), 0);
        } else {
            rig().unplug("mic2");
        }
        ASSERT_TRUE(eventually([&] { return lost.load() == 1; }, 8000));
        const size_t before = pcm.samples().size();
        capture.releaseHeld(1000);
        EXPECT_EQ(pcm.samples().size() - before, size_t(capture.deliveryDelayMs()) * 16);
        capture.stop();
        if (!serverDies) rig().plug("mic2");
    }
}

// One break of the connection is one restart: the old streams' own reports of their end, which come after
// the capture restarted on a new connection, leave the new streams alone.
TEST_F(MicrophoneCaptureTest, ABrokenConnectionRestartsTheCaptureOnce) {
    for (const auto mode : {MicrophoneMode::raw, MicrophoneMode::voiceProcessing}) {
        SCOPED_TRACE(rawValue(mode));
        const std::string reference = mode == MicrophoneMode::raw ? "" : "speakers.monitor";
        PcmCollector pcm;
        MicrophoneCapture capture(mode);
        capture.start(std::nullopt, 4.0, pcm.handler());
        ASSERT_TRUE(pcm.waitForSamples(1600, 5000));
        ASSERT_EQ(rig().dropClients("plovin-pill"), 1);
        EXPECT_TRUE(eventually([&] { return capture.configurationChanges() >= 1; }, 5000));
        EXPECT_TRUE(soonRecords(rig(), "mic", reference));
        // By the time the new stream delivers, every report from the old ones has been handled.
        EXPECT_TRUE(recordsOn(pcm));
        EXPECT_EQ(capture.configurationChanges(), 1u);
        EXPECT_EQ(capture.tapReinstalls(), 0u);
        EXPECT_TRUE(soonRecords(rig(), "mic", reference));
        capture.stop();
    }
}
