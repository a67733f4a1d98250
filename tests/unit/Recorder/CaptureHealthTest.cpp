// Microphone probe, system-audio start, restarts, the watchdog and wake handling, on the manual clock.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "RecorderFixture.h"

using namespace pill;
using namespace pill::test;
using Kind = MicrophoneProbe::Kind;
using M = MicrophoneMode;

namespace {

MicScript probeGives(Kind kind, uint64_t buffers = 0) {
    MicScript m;
    m.probe = {kind, buffers};
    return m;
}
MicScript startFails(const std::string& text) {
    MicScript m;
    m.startError = std::make_exception_ptr(std::runtime_error(text));
    return m;
}
// What making a real capture throws when the system refuses the capture its thread.
std::exception_ptr threadRefused(const std::string& queue) {
    return std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "could not start a thread for " + queue));
}
std::string threadRefusedText(const std::string& queue) {
    return "could not start a thread for " + queue + ": " + std::generic_category().message(EAGAIN);
}

}  // namespace

// --- the probe

struct ProbeCase {
    const char* name;
    MicScript first;
    MicScript second;
    // Success: the mode kept; failure: the code and message.
    std::optional<M> kept;
    std::string code;
    std::string message;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeOutcomes : public RecorderFixture, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeOutcomes, FollowTheOutcomeTable) {
    const ProbeCase& c = GetParam();
    captures->scriptMicrophones({c.first, c.second});
    auto r = start(options("s1"));  // no system audio: vp first, then raw
    if (c.kept) {
        ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
            << std::get<SessionRecorder::Failure>(r).message;
        auto mics = captures->microphones();
        ASSERT_FALSE(mics.empty());
        EXPECT_EQ(mics.back()->mode(), *c.kept);
        EXPECT_FALSE(mics.back()->stopped());
        for (size_t i = 0; i + 1 < mics.size(); ++i) EXPECT_TRUE(mics[i]->stopped() || !mics[i]->started());
    } else {
        auto* f = std::get_if<SessionRecorder::Failure>(&r);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->code, c.code);
        EXPECT_EQ(f->message, c.message);
        for (const auto& m : captures->microphones()) EXPECT_TRUE(m->stopped() || !m->started());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeOutcomes,
    ::testing::Values(
        ProbeCase{"signal_first", probeGives(Kind::signal), probeGives(Kind::signal), M::voiceProcessing, "", ""},
        ProbeCase{"no_buffers_then_signal", probeGives(Kind::noBuffers), probeGives(Kind::signal), M::raw, "", ""},
        ProbeCase{"zeros_then_signal", probeGives(Kind::zeros, 8), probeGives(Kind::signal), M::raw, "", ""},
        ProbeCase{"start_error_then_signal", startFails("timedOut(\"mic engine start (mode=vp)\")"),
                  probeGives(Kind::signal), M::raw, "", ""},
        ProbeCase{"two_start_errors", startFails("e1"), startFails("e2"), std::nullopt, "AUDIO_UNRESPONSIVE",
                  "no microphone mode delivered audio (vp: e1; raw: e2)"},
        ProbeCase{"start_error_then_no_buffers", startFails("e1"), probeGives(Kind::noBuffers), std::nullopt,
                  "AUDIO_UNRESPONSIVE", "no microphone mode delivered audio (vp: e1; raw: no buffers)"},
        ProbeCase{"no_buffers_twice", probeGives(Kind::noBuffers), probeGives(Kind::noBuffers), std::nullopt,
                  "AUDIO_UNRESPONSIVE", "no microphone mode delivered audio (vp: no buffers; raw: no buffers)"},
        ProbeCase{"no_buffers_then_start_error", probeGives(Kind::noBuffers), startFails("e2"), std::nullopt,
                  "AUDIO_UNRESPONSIVE", "no microphone mode delivered audio (vp: no buffers; raw: e2)"},
        ProbeCase{"start_error_then_zeros", startFails("e1"), probeGives(Kind::zeros, 3), M::raw, "", ""},
        ProbeCase{"no_buffers_then_zeros", probeGives(Kind::noBuffers), probeGives(Kind::zeros, 8), M::raw, "", ""},
        ProbeCase{"zeros_twice", probeGives(Kind::zeros, 8), probeGives(Kind::zeros, 8), M::raw, "", ""},
        ProbeCase{"zeros_then_no_buffers", probeGives(Kind::zeros, 8), probeGives(Kind::noBuffers), M::raw, "", ""},
        ProbeCase{"zeros_then_start_error", probeGives(Kind::zeros, 8), startFails("noInputFormat"), std::nullopt,
                  "AUDIO_START_FAILED", "noInputFormat"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

class Probe : public RecorderFixture {};

TEST_F(Probe, WritesOneLinePerStepAndKeepsTheZerosCapture) {
    captures->scriptMicrophones({probeGives(Kind::zeros, 8), probeGives(Kind::noBuffers)});
    startOk(options("s1"));
    std::vector<std::string> lines = logsContaining("recorder: mic probe");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "recorder: mic probe mode=vp device=Scripted Mic only zeros in 8 buffers after 0ms; trying next mode");
    EXPECT_EQ(lines[1], "recorder: mic probe mode=raw device=Scripted Mic no buffers after 0ms");
    EXPECT_EQ(logsContaining("recorder: keeping mode=raw; the watchdog takes over").size(), 1u);
    EXPECT_TRUE(modeMemory().voiceProcessingFailed("Scripted Mic"));
}

TEST_F(Probe, FailureStoryEndsWithTheNotRespondingLine) {
    captures->scriptMicrophones({startFails("e1"), startFails("e2")});
    start(options("s1"));
    EXPECT_EQ(logsContaining("recorder: mic probe mode=vp could not start: e1").size(), 1u);
    EXPECT_EQ(logsContaining("recorder: mic probe mode=raw could not start: e2").size(), 1u);
    EXPECT_EQ(logsContaining("recorder: macOS audio not responding: no microphone mode delivered audio (vp: e1; raw: e2)")
                  .size(),
              1u);
    EXPECT_FALSE(modeMemory().voiceProcessingFailed("Scripted Mic")) << "a vp start error is not remembered";
}

// A server that accepts and never answers holds each look-up the probe begins with (the device's name, the
// server's identity) for as long as its connection allows. The two together hold the start 2 s at most: the
// probe goes on with the default device, and the next start asks again.
TEST_F(Probe, LookUpsTheServerNeverAnswersHoldTheStartTwoSecondsInAll) {
    using namespace std::chrono_literals;
    captures->holdLookUps();
    std::promise<SessionRecorder::Result<SessionRecorder::StartResult>> done;
    auto future = done.get_future();
    recorder->start(options("s1"), [&](auto r) { done.set_value(std::move(r)); });
    ASSERT_TRUE(captures->waitLookUpHeld());
    clock.advance(1999);
    EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);
    clock.advance(1);
    const auto waited = future.wait_for(5s);
    captures->releaseLookUps();
    auto r = future.get();
    ASSERT_EQ(waited, std::future_status::ready) << "the start waited for the look-ups";
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r)) << std::get<SessionRecorder::Failure>(r).message;
    EXPECT_EQ(logsContaining("recorder: audio server did not answer in 2.0s; going on with device=default server=unknown")
                  .size(),
              1u);
    EXPECT_EQ(logsContaining("recorder: mic probe mode=vp device=default signal in 0ms").size(), 1u);

    stop(std::nullopt);
    startOk(options("s2"));
    EXPECT_EQ(logsContaining("recorder: mic probe mode=vp device=Scripted Mic signal in 0ms").size(), 1u);
    EXPECT_EQ(modeMemory().mode(ScriptedCaptureFactory::kDeviceName), M::voiceProcessing)
        << "remembered under the server's identity";
}

struct OrderCase {
    const char* name;
    bool systemAudio;
    const char* setting;
    std::optional<M> remembered;
    bool vpFailed;
    M first;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ProbeOrder : public RecorderFixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ProbeOrder, FirstModeFollowsEchoSettingAndMemory) {
    const OrderCase& c = GetParam();
    defaults.set("recording.noiseSuppression", c.setting);
    if (c.remembered) modeMemory().remember(*c.remembered, ScriptedCaptureFactory::kDeviceName);
    if (c.vpFailed) modeMemory().rememberVoiceProcessingFailed(ScriptedCaptureFactory::kDeviceName);
    captures->setSystemAudioSupported(false);  // keeps system audio out of the way
    startOk(options("s1", c.systemAudio));
    ASSERT_FALSE(captures->modesMade().empty());
    EXPECT_EQ(captures->modesMade()[0], c.first);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeOrder,
    ::testing::Values(OrderCase{"mic_only_vp_failed", false, "none", std::nullopt, true, M::raw},
                      OrderCase{"mic_only", false, "none", std::nullopt, false, M::voiceProcessing},
                      OrderCase{"system_audio_setting_none", true, "none", std::nullopt, false, M::raw},
                      OrderCase{"system_audio_medium_remembered_raw", true, "medium", M::raw, false, M::raw},
                      OrderCase{"system_audio_medium_nothing_remembered", true, "medium", std::nullopt, false,
                                M::voiceProcessing},
                      OrderCase{"system_audio_medium_remembered_vp", true, "medium", M::voiceProcessing, false,
                                M::voiceProcessing}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(Probe, RawSignalIsRememberedOnlyWhenTheSettingRemovesNoise) {
    for (const char* setting : {"none", "medium"}) {
        SCOPED_TRACE(setting);
        captures = std::make_shared<ScriptedCaptureFactory>();
        modeMemory().rememberVoiceProcessingFailed(ScriptedCaptureFactory::kDeviceName);  // raw first
        defaults.set("recording.noiseSuppression", setting);
        makeRecorder(false);
        startOk(options("s1"));
        bool removes = std::string(setting) == "medium";
        EXPECT_EQ(modeMemory().mode(ScriptedCaptureFactory::kDeviceName).has_value(), removes);
        stop(std::nullopt);
    }
}

// A source muted at the audio server (a laptop's mic-mute key) hands over exact zeros in either mode. A
// mode that gave only zeros from a muted source is kept as it is and not remembered as failing; zeros from
// a source that is not muted, and a source that delivers nothing, are judged as ever.
struct MutedProbeCase {
    const char* name;
    MicScript first;
    MicScript second;
    M kept;
    bool vpRememberedFailing;
    size_t microphonesMade;
    const char* line;  // the probe's line for the mode kept
};
void PrintTo(const MutedProbeCase& c, std::ostream* os) { *os << c.name; }

MicScript muted(MicScript script) {
    script.sourceMuted = true;
    return script;
}

class MutedProbe : public RecorderFixture, public ::testing::WithParamInterface<MutedProbeCase> {};

TEST_P(MutedProbe, KeepsTheModeOfAMutedSource) {
    const MutedProbeCase& c = GetParam();
    captures->scriptMicrophones({c.first, c.second});
    startOk(options("s1"));  // no system audio: vp first, then raw
    auto mics = captures->microphones();
    ASSERT_EQ(mics.size(), c.microphonesMade);
    EXPECT_EQ(mics.back()->mode(), c.kept);
    EXPECT_FALSE(mics.back()->stopped());
    EXPECT_EQ(modeMemory().voiceProcessingFailed(ScriptedCaptureFactory::kDeviceName), c.vpRememberedFailing);
    EXPECT_FALSE(modeMemory().mode(ScriptedCaptureFactory::kDeviceName).has_value());
    EXPECT_EQ(logsContaining(c.line).size(), 1u) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MutedProbe,
    ::testing::Values(
        MutedProbeCase{"zeros_from_a_muted_source", muted(probeGives(Kind::zeros, 8)),
                       muted(probeGives(Kind::zeros, 8)), M::voiceProcessing, false, 1,
                       "recorder: mic probe mode=vp device=Scripted Mic only zeros in 8 buffers after 0ms; the source "
                       "is muted, keeping mode=vp"},
        MutedProbeCase{"zeros_from_a_source_not_muted", probeGives(Kind::zeros, 8), probeGives(Kind::zeros, 8), M::raw,
                       true, 2, "recorder: keeping mode=raw; the watchdog takes over"},
        MutedProbeCase{"start_error_then_zeros_from_a_muted_source", startFails("e1"),
                       muted(probeGives(Kind::zeros, 3)), M::raw, false, 2,
                       "recorder: mic probe mode=raw device=Scripted Mic only zeros in 3 buffers after 0ms; the source "
                       "is muted, keeping mode=raw"},
        MutedProbeCase{"no_buffers_from_a_muted_source", muted(probeGives(Kind::noBuffers)),
                       muted(probeGives(Kind::signal)), M::raw, true, 2,
                       "recorder: mic probe mode=vp device=Scripted Mic no buffers after 0ms; trying next mode"}),
    [](const ::testing::TestParamInfo<MutedProbeCase>& info) { return std::string(info.param.name); });

// --- the watchdog

class Watchdog : public RecorderFixture {
protected:
    // Moves the clock in whole seconds so that every watchdog tick lands exactly on its second.
    void seconds(int n, const std::function<void()>& beforeEachTick = nullptr) {
        for (int i = 0; i < n; ++i) {
            if (beforeEachTick) beforeEachTick();
            drain();  // the buffers are taken in before the tick
            advance(1000, 1000);
        }
    }
    // Seconds go by until the recorder, told that system audio can be recorded now, has started it, or
    // 10 s since the start; the answer to its question comes from another thread.
    void secondsUntilSystemAudioStarts(const std::function<void()>& beforeEachTick) {
        while (captures->systemCaptures().empty() && elapsedSinceStart() < 10000) {
            seconds(1, beforeEachTick);
            for (int i = 0; i < 50 && captures->systemCaptures().empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                drain();
            }
        }
    }
    int64_t elapsedSinceStart() const { return clock.uptimeMs() - startedAt; }
    int64_t startedAt = 0;
};

TEST_F(Watchdog, SilentMicrophoneIsRestartedThreeTimesThenReportedOnce) {
    startOk(options("s1"));
    startedAt = clock.uptimeMs();
    std::vector<std::pair<int64_t, std::string>> restarts;
    for (int s = 1; s <= 20; ++s) {
        size_t before = logsContaining("recorder: mic restart #").size();
        advance(1000, 1000);
        auto lines = logsContaining("recorder: mic restart #");
        for (size_t i = before; i < lines.size(); ++i) restarts.emplace_back(elapsedSinceStart(), lines[i]);
    }
    ASSERT_EQ(restarts.size(), 3u);
    EXPECT_EQ(restarts[0].first, 2000);
    EXPECT_EQ(restarts[0].second, "recorder: mic restart #1 (no audio for 2000ms) before[mode=vp buffers=0] next=vp");
    EXPECT_EQ(restarts[1].first, 4000);
    EXPECT_EQ(restarts[1].second, "recorder: mic restart #2 (no audio for 4000ms) before[mode=vp buffers=0] next=raw");
    EXPECT_EQ(restarts[2].first, 6000);
    EXPECT_EQ(restarts[2].second, "recorder: mic restart #3 (no audio for 6000ms) before[mode=raw buffers=0] next=raw");
    auto errors = eventsNamed("session.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["code"], "MIC_STALLED");
    EXPECT_EQ(errors[0].payload["message"],
              "Your computer's audio isn't responding, so nothing is being recorded. Stop, restart your computer, and "
              "record again.");
    EXPECT_EQ(errors[0].payload["fatal"], false);
    EXPECT_EQ(status().state, SessionRecorder::State::recording) << "the session goes on";
    EXPECT_EQ(captures->microphones().size(), 4u);
}

// A voice-processed microphone lets out what it held back when the watchdog rebuilds it: that is no sign
// that it delivers again. The restarts and the report come as for a microphone that holds nothing back,
// and while computer audio carries the recording the held half second, whose place has passed, is not
// put in after it.
TEST_F(Watchdog, WhatAStalledMicrophoneHeldBackDelaysNoRestart) {
    for (const bool computerAudio : {false, true}) {
        std::vector<std::string> outcomes;
        for (const size_t held : {size_t{0}, size_t{8160}}) {
            SCOPED_TRACE(std::string(computerAudio ? "with" : "without") + " computer audio, held " +
                         std::to_string(held));
            clearRecords();
            MicScript holding;
            holding.heldSamples = held;
            captures->scriptMicrophones({holding, holding, holding, holding});
            startOk(options(std::string(computerAudio ? "with-" : "without-") + std::to_string(held), computerAudio));
            auto system = captures->lastSystemAudio();
            // A second of voice, then nothing more from the device.
            for (int i = 0; i < 10; ++i) {
                captures->lastMicrophone()->deliver(tone(1600));
                if (system) system->deliver(tone(1600, 2000));
                advance(100, 100);
            }
            startedAt = clock.uptimeMs();
            std::string outcome;
            for (int s = 1; s <= 12; ++s) {
                const size_t before = logsContaining("recorder: mic restart #").size();
                for (int i = 0; i < 10; ++i) {
                    if (system) system->deliver(tone(1600, 2000));
                    advance(100, 100);
                }
                if (logsContaining("recorder: mic restart #").size() > before) outcome += "restart at " + std::to_string(s) + "s; ";
                if (outcome.find("stalled") == std::string::npos && !eventsNamed("session.error").empty()) {
                    outcome += "stalled at " + std::to_string(s) + "s; ";
                }
            }
            EXPECT_TRUE(logsContaining("mic audio resumed").empty());
            stop(std::nullopt);
            if (computerAudio) {
                // The session's length is the time that passed, with nothing put in after it.
                const int64_t duration = eventsNamed("session.ended")[0].payload["durationMs"];
                EXPECT_LE(duration, 13000 + EchoCanceller::kHeldSamples / 16 + 64);
            }
            outcomes.push_back(outcome);
        }
        EXPECT_EQ(outcomes[0], outcomes[1]);
        EXPECT_NE(outcomes[0].find("stalled"), std::string::npos) << outcomes[0];
    }
}

TEST_F(Watchdog, StallMessagesNameTheComputerNeverTheMac) {
    // Both stall messages: with computer audio still arriving, and with nothing recorded at all.
    for (bool computerAudio : {true, false}) {
        SCOPED_TRACE(computerAudio);
        clearRecords();
        startOk(options(computerAudio ? "with" : "without", computerAudio));
        for (int s = 0; s < 12; ++s) {
            if (computerAudio) captures->lastSystemAudio()->deliver(constant(1600, 100));
            advance(1000, 1000);
        }
        auto errors = eventsNamed("session.error");
        ASSERT_EQ(errors.size(), 1u);
        const std::string message = errors[0].payload["message"];
        EXPECT_EQ(errors[0].payload["code"], "MIC_STALLED");
        EXPECT_EQ(message.find("Mac"), std::string::npos) << message;
        if (!computerAudio) {
            EXPECT_NE(message.find("restart your computer"), std::string::npos) << message;
        }
        stop(std::nullopt);
    }
}

TEST_F(Watchdog, StalledMicrophoneWithComputerAudioSaysOnlyComputerAudioIsRecorded) {
    startOk(options("s1", true));
    auto system = captures->lastSystemAudio();
    ASSERT_TRUE(system);
    seconds(8, [&] { system->deliver(tone(16000)); });
    auto errors = eventsNamed("session.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["message"],
              "The microphone stopped responding. Only computer audio is being recorded.");
    EXPECT_EQ(logsContaining("recorder: no mic audio for ").size(), 1u) << "system audio drives the recording";
}

TEST_F(Watchdog, MicrophoneGivingOnlyZerosIsRestarted) {
    startOk(options("s1"));
    // Zero buffers of 50 ms keep arriving.
    feedMic(std::vector<int16_t>(32000, 0), 800);
    auto lines = logsContaining("recorder: mic restart #1 (only zero samples for 2000ms)");
    EXPECT_EQ(lines.size(), 1u);
}

// A restart's start may take up to its 4 s time-out, the recorder's queue held meanwhile (a slow or busy
// audio server). That time is not the new capture's: one that delivers once it runs is not restarted
// again and nothing is reported, even when what it delivers first is its voice processor's held silence,
// and the computer audio that carries the recording meanwhile is recorded all the same.
struct SlowStartCase {
    const char* name;
    int64_t startMs;       // how long the new capture's start takes
    int64_t deliveringMs;  // the last part of it, in which the new capture already delivers
    size_t heldSamples;    // the new capture's voice processor holds this much back, silence first
    bool computerAudio;
};
void PrintTo(const SlowStartCase& c, std::ostream* os) { *os << c.name; }

class SlowMicrophoneStart : public Watchdog, public ::testing::WithParamInterface<SlowStartCase> {};

TEST_P(SlowMicrophoneStart, ANewCaptureThatDeliversIsNotRestartedAgain) {
    const SlowStartCase& c = GetParam();
    MicScript slow;
    slow.heldSamples = c.heldSamples;
    slow.duringStart = [this, c] {
        auto mic = captures->lastMicrophone();
        auto system = captures->lastSystemAudio();
        for (int64_t ms = 0; ms < c.startMs; ms += 100) {
            if (system) system->deliver(tone(1600, 2000));
            if (ms >= c.startMs - c.deliveringMs) mic->deliver(tone(1600));
            clock.advance(100);
        }
    };
    captures->scriptMicrophones({MicScript{}, slow, slow, slow});
    startOk(options("s1", c.computerAudio));
    startedAt = clock.uptimeMs();
    auto system = captures->lastSystemAudio();
    ASSERT_EQ(system != nullptr, c.computerAudio);
    // A second of voice, then nothing more from the first capture; every one made since delivers every
    // 100 ms, as a working capture does.
    for (int i = 0; i < 160; ++i) {
        auto mics = captures->microphones();
        if (i < 10 || mics.size() > 1) mics.back()->deliver(tone(1600));
        if (system) system->deliver(tone(1600, 2000));
        advance(100, 100);
    }
    EXPECT_EQ(logsContaining("recorder: mic restart #").size(), 1u);
    EXPECT_EQ(logsContaining("recorder: mic signal after restart #1 ").size(), 1u);
    EXPECT_TRUE(eventsNamed("session.error").empty());
    stop(std::nullopt);
    // The computer audio carried the recording from half a second after the microphone's last buffer
    // (0.9 s) until the new capture's first, which came no earlier than the restart (at 3 s) plus its start.
    const int64_t systemDriven = eventsNamed("session.ended")[0].payload["systemDrivenMs"];
    if (c.computerAudio) {
        EXPECT_GE(systemDriven, 1600 + c.startMs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowMicrophoneStart,
    ::testing::Values(SlowStartCase{"instant", 0, 0, 0, false},
                      SlowStartCase{"slow", 2500, 0, 0, false},
                      SlowStartCase{"just_within_its_time_out", 3900, 0, 0, false},
                      SlowStartCase{"slow_delivering_held_silence_before_it_returns", 2500, 300, 8000, false},
                      SlowStartCase{"instant_with_computer_audio", 0, 0, 0, true},
                      SlowStartCase{"slow_with_computer_audio", 2500, 0, 0, true}),
    [](const ::testing::TestParamInfo<SlowStartCase>& info) { return std::string(info.param.name); });

// Each new capture gets its full time from when it runs, and no more: one that brings no audio either is
// restarted and reported, each step later by the time the starts took.
TEST_F(Watchdog, SlowStartsThatBringNoAudioAreStillRestartedAndReported) {
    MicScript slow;
    slow.duringStart = [this] { clock.advance(2500); };
    captures->scriptMicrophones({MicScript{}, slow, slow, slow});
    startOk(options("s1"));
    startedAt = clock.uptimeMs();
    std::vector<std::string> steps;
    for (int i = 0; i < 200; ++i) {
        const size_t restarts = logsContaining("recorder: mic restart #").size();
        const size_t errors = eventsNamed("session.error").size();
        advance(100, 100);
        // A restart's tick comes before its start moves the clock on.
        if (logsContaining("recorder: mic restart #").size() > restarts) {
            steps.push_back("restart at " + std::to_string(elapsedSinceStart() - 2500));
        }
        if (eventsNamed("session.error").size() > errors) {
            steps.push_back("stalled at " + std::to_string(elapsedSinceStart()));
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"restart at 2000", "restart at 6500", "restart at 11000",
                                               "stalled at 15500"}));
    EXPECT_EQ(logsContaining("recorder: mic restart #2 (no audio for 6500ms)").size(), 1u);
    auto errors = eventsNamed("session.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["code"], "MIC_STALLED");
}

// Only zeros from a source muted at the server bring no restart and no report, and are said once; zeros
// from a source that is not muted, and a muted source that delivers nothing, are restarted and reported as
// ever. The recorder asks about the mute only where it judges zeros.
enum class Feed { nothing, zeros, voice };
struct MutedWatchdogCase {
    const char* name;
    bool muted;
    Feed feed;  // what every microphone delivers, every 100 ms
    const char* outcome;
    size_t mutedLines;
};
void PrintTo(const MutedWatchdogCase& c, std::ostream* os) { *os << c.name; }

class MutedWatchdog : public Watchdog, public ::testing::WithParamInterface<MutedWatchdogCase> {};

TEST_P(MutedWatchdog, LeavesAMutedSourceAlone) {
    const MutedWatchdogCase& c = GetParam();
    MicScript script;
    script.sourceMuted = c.muted;
    captures->scriptMicrophones({script, script, script, script});
    startOk(options("s1"));
    std::string outcome;
    for (int s = 1; s <= 12; ++s) {
        const size_t restarts = logsContaining("recorder: mic restart #").size();
        const size_t errors = eventsNamed("session.error").size();
        for (int i = 0; i < 10; ++i) {
            if (c.feed != Feed::nothing) {
                captures->lastMicrophone()->deliver(c.feed == Feed::voice ? tone(1600) : constant(1600, 0));
            }
            drain();
            advance(100, 100);
        }
        if (logsContaining("recorder: mic restart #").size() > restarts) {
            outcome += "restart at " + std::to_string(s) + "s; ";
        }
        if (eventsNamed("session.error").size() > errors) outcome += "stalled at " + std::to_string(s) + "s; ";
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(logsContaining("recorder: mic muted at its source (only zero samples for 2000ms); waiting for it to be "
                             "unmuted")
                  .size(),
              c.mutedLines);
    int queries = 0;
    for (const auto& mic : captures->microphones()) queries += mic->muteQueries();
    EXPECT_EQ(queries > 0, c.feed == Feed::zeros);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MutedWatchdog,
    ::testing::Values(
        MutedWatchdogCase{"zeros_from_a_muted_source", true, Feed::zeros, "", 1},
        MutedWatchdogCase{"zeros_from_a_source_not_muted", false, Feed::zeros,
                          "restart at 2s; restart at 4s; restart at 6s; stalled at 8s; ", 0},
        MutedWatchdogCase{"nothing_from_a_muted_source", true, Feed::nothing,
                          "restart at 2s; restart at 4s; restart at 6s; stalled at 8s; ", 0},
        MutedWatchdogCase{"voice", false, Feed::voice, "", 0}),
    [](const ::testing::TestParamInfo<MutedWatchdogCase>& info) { return std::string(info.param.name); });

// A meeting joined with the microphone muted at its source: the session starts in the usual mode, nothing
// is restarted, reported or remembered against the device while it stays muted, and once unmuted the voice
// is recorded. Muted again after that, its zeros are the silence of any recording.
TEST_F(Watchdog, AMeetingJoinedWithTheMicrophoneMutedIsRecordedOnceItIsUnmuted) {
    captures->scriptMicrophones({muted(probeGives(Kind::zeros, 8)), muted(probeGives(Kind::zeros, 8))});
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    ASSERT_EQ(mic->mode(), M::voiceProcessing);
    // Buffers of 100 ms, as a capture hands them over.
    const auto feed = [&](int seconds, const std::vector<int16_t>& buffer) {
        for (int i = 0; i < seconds * 10; ++i) {
            mic->deliver(buffer);
            drain();
            advance(100, 100);
        }
    };
    feed(10, constant(1600, 0));
    mic->setSourceMuted(false);
    feed(5, tone(1600));
    mic->setSourceMuted(true);
    feed(10, constant(1600, 0));
    EXPECT_EQ(captures->microphones().size(), 1u);
    EXPECT_TRUE(logsContaining("recorder: mic restart").empty());
    EXPECT_TRUE(eventsNamed("session.error").empty());
    EXPECT_EQ(logsContaining("recorder: mic muted at its source").size(), 1u);
    EXPECT_FALSE(modeMemory().voiceProcessingFailed(ScriptedCaptureFactory::kDeviceName));
    stop(std::nullopt);
    int64_t stored = 0;
    for (const auto& ready : eventsNamed("chunk_ready")) stored += soundMsIn(ready);
    EXPECT_NEAR(stored, 5000, 64);
}

TEST_F(Watchdog, SilentSystemAudioIsRestartedWithABackOffUpToThirtySeconds) {
    startOk(options("s1", true));
    startedAt = clock.uptimeMs();
    auto mic = captures->lastMicrophone();
    std::vector<std::pair<int64_t, std::string>> restarts;
    for (int s = 1; s <= 95; ++s) {
        mic->deliver(tone(1024));
        drain();
        size_t before = logsContaining("recorder: system audio restart #").size();
        advance(1000, 1000);
        auto lines = logsContaining("recorder: system audio restart #");
        for (size_t i = before; i < lines.size(); ++i) restarts.emplace_back(elapsedSinceStart(), lines[i]);
    }
    std::vector<int64_t> at;
    for (auto& r : restarts) at.push_back(r.first);
    // A capture that never handed over a buffer gets at least 4 s for its first one.
    EXPECT_EQ(at, (std::vector<int64_t>{4000, 8000, 16000, 32000, 62000, 92000}));
    ASSERT_GE(restarts.size(), 5u);
    EXPECT_EQ(restarts[0].second, "recorder: system audio restart #1 (no buffers for 4000ms) tap[scripted started=true]");
    EXPECT_NE(restarts[1].second.find("(no buffers for 4000ms)"), std::string::npos);
    EXPECT_NE(restarts[2].second.find("(no buffers for 8000ms)"), std::string::npos);
    EXPECT_NE(restarts[3].second.find("(no buffers for 16000ms)"), std::string::npos);
    EXPECT_NE(restarts[4].second.find("(no buffers for 30000ms)"), std::string::npos);
    auto systems = captures->systemCaptures();
    ASSERT_EQ(systems.size(), 7u);
    for (size_t i = 0; i + 1 < systems.size(); ++i) EXPECT_TRUE(systems[i]->waitStopped()) << i;
    EXPECT_TRUE(eventsNamed("session.error").empty());
    EXPECT_TRUE(logsContaining("recorder: mic restart").empty());
}

TEST_F(Watchdog, AnySystemBufferResetsTheBackOff) {
    startOk(options("s1", true));
    startedAt = clock.uptimeMs();
    auto mic = captures->lastMicrophone();
    seconds(8, [&] { mic->deliver(tone(1024)); });  // restarts at 4 s and 8 s
    ASSERT_EQ(logsContaining("recorder: system audio restart #").size(), 2u);
    captures->lastSystemAudio()->deliver(tone(160));
    seconds(2, [&] { mic->deliver(tone(1024)); });  // 2 s after the buffer, not 8
    auto lines = logsContaining("recorder: system audio restart #3");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(no buffers for 2000ms)"), std::string::npos);
}

// A new stream on the output's monitor may wait for the output's next render (up to 2 s, more on a busy
// machine) before its first buffer: it is alive, and restarting it would only lose what comes next.
// Once it has delivered, 2 s without a buffer is a stall again.
TEST_F(Watchdog, SystemCaptureWhoseFirstBufferIsLateIsNotRestarted) {
    startOk(options("s1", true));
    startedAt = clock.uptimeMs();
    auto mic = captures->lastMicrophone();
    seconds(3, [&] { mic->deliver(tone(16000)); });
    mic->deliver(tone(8000));
    advance(500, 500);
    captures->lastSystemAudio()->deliver(tone(640));  // 3.5 s after the start
    for (int i = 0; i < 3; ++i) {
        mic->deliver(tone(8000));
        drain();
        advance(500, 500);
    }
    EXPECT_TRUE(logsContaining("recorder: system audio restart").empty());
    seconds(3, [&] { mic->deliver(tone(16000)); });
    auto lines = logsContaining("recorder: system audio restart #");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(no buffers for 2500ms)"), std::string::npos) << lines[0];
    EXPECT_EQ(captures->systemCaptures().size(), 2u);
}

TEST_F(Watchdog, MissingPermissionIsReportedOnceAtTheFirstTick) {
    captures->setSystemAudioPermission(RecorderPermission::denied);
    auto r = startOk(options("s1", true));
    EXPECT_FALSE(r.systemAudio);
    EXPECT_EQ(r.systemAudioPermission, "denied");
    EXPECT_EQ(logsContaining("recorder: system audio permission denied; recording microphone only").size(), 1u);
    auto mic = captures->lastMicrophone();
    seconds(1, [&] { mic->deliver(tone(1024)); });
    auto errors = eventsNamed("session.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["code"], "SYSTEM_AUDIO_PERMISSION_MISSING");
    EXPECT_EQ(errors[0].payload["message"],
              "Pendrik can't record computer audio. Allow it in System Settings \u2192 Privacy & Security \u2192 "
              "Screen & System Audio Recording \u2192 System Audio Recording Only.");
    seconds(20, [&] { mic->deliver(tone(1024)); });
    EXPECT_EQ(eventsNamed("session.error").size(), 1u);
    EXPECT_TRUE(captures->systemCaptures().empty()) << "no start without the permission";
}

TEST_F(Watchdog, UndecidedPermissionIsRequestedAndReportedAsUnknown) {
    captures->setSystemAudioPermission(RecorderPermission::undecided);
    auto r = startOk(options("s1", true));
    EXPECT_EQ(r.systemAudioPermission, "unknown");
    EXPECT_EQ(captures->systemPermissionRequests(), 1);
    // Granted later: the watchdog starts the capture on its own.
    captures->setSystemAudioPermission(RecorderPermission::granted);
    auto mic = captures->lastMicrophone();
    seconds(2, [&] { mic->deliver(tone(1024)); });
    EXPECT_EQ(logsContaining("recorder: system audio restart #1 (not running) tap[none]").size(), 1u);
    ASSERT_EQ(captures->systemCaptures().size(), 1u);
    EXPECT_TRUE(captures->systemCaptures()[0]->started());
    // Granted before the first tick: nothing to report.
    EXPECT_TRUE(eventsNamed("session.error").empty());
}

TEST_F(Watchdog, UnsupportedSystemAudioIsNeitherExpectedNorReported) {
    captures->setSystemAudioSupported(false);
    auto r = startOk(options("s1", true));
    EXPECT_EQ(r.systemAudioPermission, "unsupported");
    auto mic = captures->lastMicrophone();
    seconds(5, [&] { mic->deliver(tone(1024)); });
    EXPECT_TRUE(eventsNamed("session.error").empty());
    EXPECT_EQ(logsContaining("systemExpected=false").size(), 1u) << "the 3 s health line";
}

// Whether system audio can be recorded depends on the devices of the moment: a session started while
// there is no output (a headset still connecting, a sound server that brings its outputs up late) records
// the computer's audio as soon as there is one.
TEST_F(Watchdog, SystemAudioUnsupportedAtTheStartJoinsTheSessionOnceItCanBeRecorded) {
    captures->setSystemAudioSupported(false);
    auto r = startOk(options("s1", true));
    startedAt = clock.uptimeMs();
    EXPECT_FALSE(r.systemAudio);
    EXPECT_EQ(r.systemAudioPermission, "unsupported");
    auto mic = captures->lastMicrophone();
    seconds(5, [&] { mic->deliver(tone(16000)); });
    EXPECT_TRUE(captures->systemCaptures().empty());
    EXPECT_GE(captures->systemAudioSupportChecks(), 2) << "asked again while it could not be recorded";

    captures->setSystemAudioSupported(true);
    // The next question, 2 s after the last, finds it.
    secondsUntilSystemAudioStarts([&] { mic->deliver(tone(16000)); });
    ASSERT_EQ(captures->systemCaptures().size(), 1u);
    EXPECT_LE(elapsedSinceStart(), 8000);
    auto system = captures->lastSystemAudio();
    drain();
    EXPECT_TRUE(system->started());
    EXPECT_EQ(logsContaining("recorder: system audio can be recorded now; starting it").size(), 1u);

    // From then on the computer's audio is recorded beside the microphone.
    for (int block = 0; block < 50; ++block) {
        system->deliver(tone(1024));
        mic->deliver(constant(1024, 40));
        drain();
        advance(64);
    }
    stop(std::nullopt);
    auto ended = eventsNamed("session.ended")[0].payload;
    EXPECT_EQ(ended["systemAudioSamples"], 50 * 1024);
    EXPECT_EQ(ended["systemAudioPeak"], 3000);
    auto line = logsContaining("recorder: ended s1 ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_GT(std::stoi(logField(line[0], "callAudioMs")), 1000) << line[0];
    EXPECT_TRUE(eventsNamed("session.error").empty());
    EXPECT_TRUE(system->waitStopped());
}

// Asking whether system audio can be recorded connects to the audio server, which may take its whole
// time-out: the recorder's queue goes on meanwhile, one question is out at a time, and an output that
// never comes is no error to report: the start's reply said it was unsupported.
TEST_F(Watchdog, SystemAudioThatNeverBecomesSupportedIsAskedForOffTheQueueAndNeverReported) {
    captures->setSystemAudioSupported(false);
    auto r = startOk(options("s1", true));
    EXPECT_EQ(r.systemAudioPermission, "unsupported");
    const int atStart = captures->systemAudioSupportChecks();
    auto mic = captures->lastMicrophone();
    struct Release {
        ScriptedCaptureFactory& captures;
        ~Release() { captures.releaseSystemAudioSupport(); }
    } release{*captures};

    captures->holdSystemAudioSupport();
    seconds(2, [&] { mic->deliver(tone(16000)); });
    ASSERT_TRUE(captures->waitSystemAudioSupportChecks(atStart + 1));
    // The question hangs; the session goes on around it.
    seconds(6, [&] { mic->deliver(tone(16000)); });
    EXPECT_EQ(status().durationMs, 8000);
    EXPECT_EQ(captures->systemAudioSupportChecks(), atStart + 1);
    EXPECT_TRUE(logsContaining("recorder: mic restart").empty());
    captures->releaseSystemAudioSupport();

    seconds(20, [&] {
        mic->deliver(tone(16000));
        // Each answer is in before the next tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_GE(captures->systemAudioSupportChecks(), atStart + 6) << "asked about every 2 s";
    EXPECT_LE(captures->systemAudioSupportChecks(), atStart + 11);
    EXPECT_TRUE(captures->systemCaptures().empty());
    EXPECT_TRUE(eventsNamed("session.error").empty());

    // A question still out when the session ends changes nothing after it.
    captures->holdSystemAudioSupport();
    const int beforeStop = captures->systemAudioSupportChecks();
    seconds(2, [&] { mic->deliver(tone(16000)); });
    ASSERT_TRUE(captures->waitSystemAudioSupportChecks(beforeStop + 1));
    stop(std::nullopt);
    captures->setSystemAudioSupported(true);
    captures->releaseSystemAudioSupport();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drain();
    EXPECT_TRUE(captures->systemCaptures().empty());
    EXPECT_EQ(status().state, SessionRecorder::State::idle);
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["systemAudioSamples"], 0);
}

TEST_F(Watchdog, SystemCaptureThatNeverStartsIsRetriedEveryTwoSecondsThenReportedStalled) {
    auto broken = std::make_exception_ptr(AudioCaptureError::coreAudio("create process tap", -1));
    captures->scriptSystemAudio({{broken}, {broken}, {broken}, {broken}, {broken}});
    auto r = startOk(options("s1", true));
    EXPECT_FALSE(r.systemAudio);
    EXPECT_EQ(r.systemAudioPermission, "authorized");
    EXPECT_EQ(logsContaining("recorder: system audio unavailable, recording microphone only: coreAudio(\"create "
                             "process tap\", -1)")
                  .size(),
              1u);
    auto mic = captures->lastMicrophone();
    seconds(7, [&] { mic->deliver(tone(1024)); });
    EXPECT_EQ(logsContaining("(not running)").size(), 3u);  // 2, 4 and 6 s
    EXPECT_EQ(logsContaining("recorder: system audio restart #3 failed (permission=authorized)").size(), 1u);
    auto errors = eventsNamed("session.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["code"], "SYSTEM_AUDIO_STALLED");
    EXPECT_EQ(errors[0].payload["message"],
              "Computer audio isn't being captured right now. The microphone is still recording, and Pendrik keeps "
              "trying.");
}

// An audio server that hangs in the middle of a recording holds every capture start up to the recorder's
// wait, and the watchdog tries one after another. The host's requests still get in between its ticks: a
// status and a stop sent during the first held start are answered once it gives up, and what was recorded
// before the hang is stored.
TEST_F(Watchdog, RequestsGetInBetweenTheTicksOfAWatchdogHeldUpByAHungServer) {
    auto broken = std::make_exception_ptr(AudioCaptureError::coreAudio("create process tap", -1));
    captures->scriptSystemAudio(std::vector<SystemScript>(10, SystemScript{broken}));
    startOk(options("s1", true));
    feedMic(tone(16000 * 8));

    // From here on the server accepts and never answers: each system-audio start takes the whole wait.
    std::atomic<int> heldStarts{0};
    int heldStartsAtStop = -1;
    std::promise<SessionRecorder::Status> statusDone;
    std::promise<SessionRecorder::Result<SessionRecorder::StopResult>> stopDone;
    SystemScript held;
    held.startError = std::make_exception_ptr(AudioCaptureError::timedOut("system audio start"));
    held.duringStart = [&] {
        if (heldStarts++ == 0) {
            recorder->status([&](SessionRecorder::Status s) { statusDone.set_value(s); });
            recorder->stop(std::nullopt, [&](SessionRecorder::Result<SessionRecorder::StopResult> r) {
                heldStartsAtStop = heldStarts;
                stopDone.set_value(r);
            });
        }
        clock.advance(4000);
    };
    // Eight, so that a recorder that lets nothing in between its ticks still comes to an end.
    captures->scriptSystemAudio(std::vector<SystemScript>(8, held));
    for (int s = 0; s < 10 && heldStarts == 0; ++s) advance(1000, 1000);
    ASSERT_GT(heldStarts, 0);

    auto stopped = stopDone.get_future().get();
    EXPECT_EQ(heldStartsAtStop, 1) << "the stop waited for further held starts";
    EXPECT_EQ(statusDone.get_future().get().state, SessionRecorder::State::recording);
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StopResult>(stopped));
    EXPECT_GE(std::get<SessionRecorder::StopResult>(stopped).durationMs, 8000);
    int64_t stored = 0;
    for (const auto& ready : eventsNamed("chunk_ready")) stored += soundMsIn(ready);
    EXPECT_NEAR(stored, 8000, 64);
    EXPECT_EQ(sessionRow("s1")->status, "ended");
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["reason"], "stopped");
}

TEST_F(Watchdog, HealthLineIsWrittenOnceAfterThreeSeconds) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    seconds(10, [&] { mic->deliver(tone(16000)); });
    auto lines = logsContaining("recorder: health s1 after 3s ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("recorder: health s1 after 3s micAudioMs=3000 systemSamples=0 frames=", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(" systemExpected=false micRms="), std::string::npos);
    EXPECT_NE(lines[0].find(" mic[mode=vp buffers="), std::string::npos);
    EXPECT_NE(lines[0].find("] tap[none]"), std::string::npos);
}

TEST_F(Watchdog, PauseStopsTheWatchdogAndResumeStartsItAgain) {
    startOk(options("s1"));
    pause("s1");
    advance(10000, 1000);
    EXPECT_TRUE(logsContaining("recorder: mic restart").empty());
    resume("s1");
    advance(2000, 1000);
    EXPECT_EQ(logsContaining("recorder: mic restart #1 (no audio for 2000ms)").size(), 1u);
}

// --- wake, loss and reconfiguration

TEST_F(Watchdog, WakeRebuildsTheCapturesWhileRecordingOnly) {
    startOk(options("s1", true));
    pause("s1");
    recorder->handleWake();
    drain();
    EXPECT_TRUE(logsContaining("woke").empty());
    resume("s1");
    recorder->handleWake();
    drain();
    EXPECT_EQ(logsContaining("recorder: Mac woke during recording; rebuilding capture").size(), 1u);
    EXPECT_EQ(logsContaining("recorder: mic restart #1 (wake)").size(), 1u);
    EXPECT_EQ(logsContaining("recorder: system audio restart #1 (wake)").size(), 1u);
    EXPECT_EQ(captures->microphones().size(), 2u);
    EXPECT_EQ(captures->microphones()[1]->mode(), M::raw) << "the same mode as before the wake";
    stop(std::nullopt);
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["micRestarts"], 1);
    EXPECT_EQ(ended[0].payload["systemRestarts"], 1);
}

// After a wake the microphone often takes over a second to deliver again (a Bluetooth or USB device
// coming back). The capture the wake makes is judged by its own time, not by the silence before it:
// whether the recorder stood still before the wake or ran with the microphone silent, the wake's rebuild
// is the only one, it keeps the mode, and nothing is reported.
struct SilenceBeforeWakeCase {
    const char* name;
    int64_t standstillMs;  // the recorder does not run (the freeze and thaw around the suspend)
    int64_t silentMs;      // then it runs and the microphone delivers nothing, until the wake is noticed
};
void PrintTo(const SilenceBeforeWakeCase& c, std::ostream* os) { *os << c.name; }

class SilenceBeforeWake : public Watchdog, public ::testing::WithParamInterface<SilenceBeforeWakeCase> {};

TEST_P(SilenceBeforeWake, TheWakesCaptureIsGivenItsOwnTime) {
    const SilenceBeforeWakeCase& c = GetParam();
    startOk(options("s1"));
    feedMic(tone(16000 * 3));
    clock.advance(c.standstillMs);
    drain();
    advance(c.silentMs);
    const size_t restartsBefore = logsContaining("recorder: mic restart #").size();
    recorder->handleWake();
    drain();
    const size_t made = captures->microphones().size();
    const M mode = captures->lastMicrophone()->mode();
    // Every capture made from the wake on delivers 1.5 s after it was made.
    size_t seen = made;
    int64_t madeAt = clock.uptimeMs();
    for (int step = 0; step < 150; ++step) {
        if (captures->microphones().size() != seen) {
            seen = captures->microphones().size();
            madeAt = clock.uptimeMs();
        }
        if (clock.uptimeMs() - madeAt >= 1500) captures->lastMicrophone()->deliver(tone(1024));
        advance(64);
    }
    const auto restarts = logsContaining("recorder: mic restart #");
    std::string all;
    for (const auto& line : restarts) all += line + "\n";
    ASSERT_EQ(restarts.size(), restartsBefore + 1) << all;
    EXPECT_EQ(restarts.back().rfind("recorder: mic restart #1 (wake)", 0), 0u) << restarts.back();
    EXPECT_EQ(captures->microphones().size(), made);
    EXPECT_EQ(captures->lastMicrophone()->mode(), mode);
    EXPECT_EQ(logsContaining("recorder: mic signal after restart #1 ").size(), 1u);
    EXPECT_TRUE(eventsNamed("session.error").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SilenceBeforeWake,
                         ::testing::Values(SilenceBeforeWakeCase{"after_a_standstill", 5000, 500},
                                           SilenceBeforeWakeCase{"after_seconds_of_silence", 0, 5500}),
                         [](const ::testing::TestParamInfo<SilenceBeforeWakeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Watchdog, LostMicrophoneIsOnlyLoggedAndTheWatchdogRebuildsIt) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    mic->deliver(tone(1024));
    mic->loseCapture("stream");
    drain();
    EXPECT_EQ(logsContaining("recorder: mic capture lost (coreAudio(\"stream\", 0)); watchdog will rebuild it").size(),
              1u);
    EXPECT_EQ(captures->microphones().size(), 1u);
    advance(2000, 1000);
    EXPECT_EQ(captures->microphones().size(), 2u);
}

// A microphone rebuilt while the user is at their process limit cannot be made: the restart fails as one
// that cannot start does, the session goes on, and the next restart brings a microphone back.
TEST_F(Watchdog, AMicrophoneThatCannotBeMadeForARestartIsRetriedAndTheSessionGoesOn) {
    MicScript refused;
    refused.makeError = threadRefused("plovin-pill.microphone");
    captures->scriptMicrophones({MicScript{}, refused});
    startOk(options("s1"));
    advance(2000, 1000);  // no audio for 2 s: restart #1, whose capture cannot be made
    EXPECT_EQ(logsContaining("recorder: mic restart #1 mode=vp failed: " + threadRefusedText("plovin-pill.microphone"))
                  .size(),
              1u);
    EXPECT_EQ(status().state, SessionRecorder::State::recording);
    EXPECT_EQ(captures->microphones().size(), 1u);
    advance(2000, 1000);  // restart #2
    ASSERT_EQ(captures->microphones().size(), 2u);
    EXPECT_TRUE(captures->lastMicrophone()->started());
    feedMic(tone(16000));
    stop(std::string("s1"));
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["micRestarts"], 2);
    EXPECT_EQ(ended[0].payload["micAudioMs"], 1000);
    EXPECT_EQ(sessionRow("s1")->status, "ended");
}

// System audio whose capture cannot be made (the user at their process limit), at the start or at a
// restart: the microphone records on, as when system audio cannot start, and the watchdog makes the
// capture again.
TEST_F(Watchdog, SystemAudioThatCannotBeMadeLeavesTheMicrophoneRecordingAndIsMadeAgain) {
    SystemScript refused;
    refused.makeError = threadRefused("plovin-pill.system-audio");
    const std::string unavailable =
        "recorder: system audio unavailable, recording microphone only: " + threadRefusedText("plovin-pill.system-audio");
    struct Case {
        const char* id;
        bool atStart;
    };
    for (const Case c : {Case{"at-start", true}, Case{"at-restart", false}}) {
        SCOPED_TRACE(c.id);
        clearRecords();
        if (c.atStart) {
            captures->scriptSystemAudio({refused, SystemScript{}});
        } else {
            captures->scriptSystemAudio({SystemScript{}, refused, SystemScript{}});
        }
        const size_t before = captures->systemCaptures().size();
        auto r = startOk(options(c.id, true));
        EXPECT_EQ(r.systemAudio, !c.atStart);
        EXPECT_EQ(r.systemAudioPermission, "authorized");
        if (!c.atStart) {
            captures->lastSystemAudio()->reconfigure();
            drain();
            EXPECT_EQ(logsContaining("recorder: system audio restart #1 failed (permission=authorized)").size(), 1u);
        }
        EXPECT_EQ(logsContaining(unavailable).size(), 1u);
        EXPECT_EQ(status().state, SessionRecorder::State::recording);
        auto mic = captures->lastMicrophone();
        seconds(2, [&] { mic->deliver(tone(1024)); });
        EXPECT_EQ(logsContaining("(not running)").size(), 1u);
        ASSERT_EQ(captures->systemCaptures().size(), before + (c.atStart ? 1u : 2u));
        EXPECT_TRUE(captures->lastSystemAudio()->started());
        stop(std::string(c.id));
        EXPECT_EQ(eventsNamed("session.ended").size(), 1u);
        EXPECT_EQ(sessionRow(c.id)->status, "ended");
    }
}

TEST_F(Watchdog, OutputDeviceChangeRestartsSystemAudioAtOnceEvenWhilePaused) {
    startOk(options("s1", true));
    pause("s1");
    captures->lastSystemAudio()->reconfigure();
    drain();
    EXPECT_EQ(logsContaining("recorder: system audio restart #1 (output device or sample rate changed)").size(), 1u);
    EXPECT_EQ(captures->systemCaptures().size(), 2u);
    EXPECT_TRUE(captures->systemCaptures()[0]->waitStopped());
}

namespace pill {
void PrintTo(OutputLookUp lookUp, std::ostream* os) { *os << (lookUp == OutputLookUp::once ? "once" : "awaitNext"); }
}  // namespace pill

// A system-audio start holds the recorder's queue while it runs. Only the restart that follows the loss or
// change of the capture's output gives the server a while to name the next output, which is then about to
// come; every other start looks once. Else, with the only output gone for good, each of the watchdog's
// retries would hold the queue that long: levels frozen, the host's pause and stop kept waiting.
enum class SystemStart { sessionStart, outputChanged, retryAfterAFailedRestart, wake, noBuffers, supportFound };

struct SystemStartCase {
    const char* name;
    SystemStart start;
    // How each system-audio capture made, in order, was asked to find its output.
    std::vector<OutputLookUp> lookUps;
    // A log line of the start looked at.
    std::string line;
};
void PrintTo(const SystemStartCase& c, std::ostream* os) { *os << c.name; }

class SystemStartLookUp : public Watchdog, public ::testing::WithParamInterface<SystemStartCase> {};

TEST_P(SystemStartLookUp, OnlyTheRestartOnAChangedOutputWaitsForTheNextOne) {
    const SystemStartCase& c = GetParam();
    const auto broken = std::make_exception_ptr(AudioCaptureError::coreAudio("read default output device", 2));
    if (c.start == SystemStart::retryAfterAFailedRestart) {
        captures->scriptSystemAudio({SystemScript{}, SystemScript{broken}});
    }
    if (c.start == SystemStart::supportFound) captures->setSystemAudioSupported(false);
    startOk(options("s1", true));
    startedAt = clock.uptimeMs();
    auto mic = captures->lastMicrophone();
    auto speak = [&] { mic->deliver(tone(16000)); };
    switch (c.start) {
    case SystemStart::sessionStart: break;
    case SystemStart::outputChanged:
        captures->lastSystemAudio()->reconfigure();
        drain();
        break;
    case SystemStart::retryAfterAFailedRestart:
        captures->lastSystemAudio()->reconfigure();
        drain();
        ASSERT_EQ(logsContaining("recorder: system audio restart #1 failed").size(), 1u);
        seconds(2, speak);
        break;
    case SystemStart::wake:
        recorder->handleWake();
        drain();
        break;
    case SystemStart::noBuffers: seconds(4, speak); break;
    case SystemStart::supportFound:
        seconds(1, speak);
        captures->setSystemAudioSupported(true);
        secondsUntilSystemAudioStarts(speak);
        break;
    }
    drain();
    EXPECT_EQ(logsContaining(c.line).size(), 1u) << c.line;
    std::vector<OutputLookUp> lookUps;
    for (const auto& capture : captures->systemCaptures()) {
        ASSERT_TRUE(capture->lookUp());
        lookUps.push_back(*capture->lookUp());
    }
    EXPECT_EQ(lookUps, c.lookUps);
}

using L = OutputLookUp;
INSTANTIATE_TEST_SUITE_P(
    Table, SystemStartLookUp,
    ::testing::Values(
        SystemStartCase{"session_start", SystemStart::sessionStart, {L::once},
                        "recorder: started s1 systemAudio=true"},
        SystemStartCase{"output_changed", SystemStart::outputChanged, {L::once, L::awaitNext},
                        "recorder: system audio restart #1 (output device or sample rate changed)"},
        SystemStartCase{"watchdog_retry_after_a_failed_restart", SystemStart::retryAfterAFailedRestart,
                        {L::once, L::awaitNext, L::once}, "recorder: system audio restart #2 (not running)"},
        SystemStartCase{"wake", SystemStart::wake, {L::once, L::once}, "recorder: system audio restart #1 (wake)"},
        SystemStartCase{"no_buffers", SystemStart::noBuffers, {L::once, L::once},
                        "recorder: system audio restart #1 (no buffers for 4000ms)"},
        SystemStartCase{"output_found_after_the_start", SystemStart::supportFound, {L::once},
                        "recorder: system audio can be recorded now; starting it"}),
    [](const ::testing::TestParamInfo<SystemStartCase>& info) { return std::string(info.param.name); });

// --- the bounded system-audio start and the buffers of old captures

TEST_F(Watchdog, SystemStartThatFinishesAfterFourSecondsIsStopped) {
    SystemScript slow;
    slow.holdStart = true;
    captures->scriptSystemAudio({slow});
    std::promise<SessionRecorder::Result<SessionRecorder::StartResult>> done;
    auto future = done.get_future();
    recorder->start(options("s1", true), [&](auto r) { done.set_value(std::move(r)); });
    while (!captures->lastSystemAudio() || !captures->lastSystemAudio()->waitingInStart()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto slowCapture = captures->lastSystemAudio();
    while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) clock.advance(100);
    auto r = std::get<SessionRecorder::StartResult>(future.get());
    EXPECT_FALSE(r.systemAudio);
    EXPECT_EQ(r.systemAudioPermission, "authorized");
    EXPECT_EQ(logsContaining("recorder: system audio start did not finish in 4.0s; recording microphone only").size(),
              1u);
    EXPECT_EQ(logsContaining("recorder: started s1 systemAudio=false permission=authorized").size(), 1u);
    slowCapture->release();
    EXPECT_TRUE(slowCapture->waitStopped());
    // A buffer it had on its way never reaches the mix.
    slowCapture->deliverLate(tone(16000));
    drain();
    stop(std::nullopt);
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["systemAudioSamples"], 0);
}

TEST_F(Watchdog, BuffersOfAReplacedSystemCaptureNeverFeedTheMix) {
    startOk(options("s1", true));
    auto first = captures->lastSystemAudio();
    first->deliver(tone(1600));
    drain();
    first->reconfigure();  // replaced by a new capture
    drain();
    auto second = captures->lastSystemAudio();
    ASSERT_NE(first, second);
    first->deliverLate(tone(3200));  // in flight from the old capture
    second->deliver(tone(800));
    drain();
    stop(std::nullopt);
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["systemAudioSamples"], 1600 + 800);
}

// A busy machine can hold the recorder's queue longer than the watchdog's limits (a slow chunk write,
// little CPU) while both captures go on delivering into their inboxes. When the queue comes free the
// watchdog tick may come due before the next take: it must judge the captures by what they delivered,
// not by what the recorder had taken in, and all of it is recorded.
TEST_F(Watchdog, CapturesThatDeliveredWhileTheQueueWasHeldAreNotRestarted) {
    startOk(options("s1", true));
    auto mic = captures->lastMicrophone();
    auto system = captures->lastSystemAudio();
    // One late take moves the 200 ms takes off the watchdog's seconds: the tick at 1000 ms now comes
    // before the take at 1050 ms.
    mic->deliver(tone(7200));
    system->deliver(tone(7200));
    advance(450, 450);
    for (int step = 0; step < 9; ++step) {
        mic->deliver(tone(800));
        system->deliver(tone(800));
        advance(50, 50);
    }
    // 900 ms: the queue is held for 2.1 s while 40 ms buffers keep arriving from both captures.
    std::promise<void> release;
    std::promise<void> holding;
    recorder->queue().async([&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    for (int step = 0; step < 21; ++step) {
        for (int k = 0; k < 2; ++k) {
            mic->deliver(tone(640));
            system->deliver(tone(640));
        }
        clock.advance(100);
    }
    release.set_value();
    drain();
    EXPECT_TRUE(logsContaining("recorder: system audio restart").empty());
    EXPECT_TRUE(logsContaining("recorder: mic restart").empty());
    EXPECT_EQ(captures->systemCaptures().size(), 1u);
    stop(std::nullopt);
    const auto ended = eventsNamed("session.ended")[0].payload;
    EXPECT_EQ(ended["systemAudioSamples"], 7200 + 9 * 800 + 21 * 2 * 640);
    EXPECT_EQ(ended["systemRestarts"], 0);
    EXPECT_EQ(ended["micRestarts"], 0);
}

// The whole process can stand still while time goes on (stopped, frozen around a suspend, a paused
// virtual machine). The audio server keeps what the captures captured meanwhile and hands it over only
// once the process runs again, after the overdue timers: the watchdog must not take them for silent
// then, since a restart throws away what the server still holds.
struct StandstillCase {
    const char* name;
    int64_t standstillMs;
    bool computerAudio;
};
void PrintTo(const StandstillCase& c, std::ostream* os) { *os << c.name; }

class Standstill : public Watchdog, public ::testing::WithParamInterface<StandstillCase> {};

TEST_P(Standstill, WhatTheServerKeptThroughItIsRecordedAndNoCaptureIsRestarted) {
    const StandstillCase& c = GetParam();
    startOk(options("s1", c.computerAudio));
    auto mic = captures->lastMicrophone();
    auto system = captures->lastSystemAudio();
    ASSERT_EQ(system != nullptr, c.computerAudio);
    int64_t given = 0;  // samples of each stream handed over
    const auto deliver = [&] {
        mic->deliver(tone(1600));
        if (system) system->deliver(tone(1600, 2000));
        given += 1600;
    };
    for (int i = 0; i < 30; ++i) {
        deliver();
        advance(100, 100);
    }
    clock.advance(c.standstillMs);
    drain();  // the overdue timers, the watchdog's among them, run before the server hands anything over
    for (int64_t ms = 0; ms < c.standstillMs; ms += 100) deliver();
    for (int i = 0; i < 50; ++i) {
        deliver();
        advance(100, 100);
    }
    EXPECT_TRUE(logsContaining("recorder: mic restart").empty());
    EXPECT_TRUE(logsContaining("recorder: system audio restart").empty());
    EXPECT_EQ(captures->microphones().size(), 1u);
    EXPECT_TRUE(eventsNamed("session.error").empty());
    stop(std::nullopt);
    const auto ended = eventsNamed("session.ended")[0].payload;
    EXPECT_EQ(ended["micAudioMs"], given * 1000 / 16000);
    EXPECT_EQ(ended["systemAudioSamples"], c.computerAudio ? given : 0);
    EXPECT_EQ(ended["micRestarts"], 0);
    EXPECT_EQ(ended["systemRestarts"], 0);
    int64_t stored = 0;
    for (const auto& ready : eventsNamed("chunk_ready")) stored += soundMsIn(ready);
    // The system audio beside the microphone was captured kOutputReferenceAge before it: together they
    // sound that much longer than either.
    const int64_t together = c.computerAudio ? int64_t{EchoCanceller::kOutputReferenceAge} : 0;
    EXPECT_NEAR(stored, (given + together) * 1000 / 16000, 64);
}

INSTANTIATE_TEST_SUITE_P(Table, Standstill,
                         ::testing::Values(StandstillCase{"eight_seconds", 8000, false},
                                           StandstillCase{"eight_seconds_with_computer_audio", 8000, true},
                                           StandstillCase{"twenty_seconds_with_computer_audio", 20000, true}),
                         [](const ::testing::TestParamInfo<StandstillCase>& info) {
                             return std::string(info.param.name);
                         });

// What the watchdog does not judge at the tick that comes after a standstill it judges at the ticks that
// follow, as it would have from the standstill's end: a microphone that delivers nothing once the process
// runs again is restarted 2, 4 and 6 s after it and then reported.
TEST_F(Watchdog, AMicrophoneSilentAfterAStandstillIsJudgedFromItsEnd) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    seconds(3, [&] { mic->deliver(tone(16000)); });
    clock.advance(8000);
    drain();
    startedAt = clock.uptimeMs();
    std::string outcome;
    for (int s = 1; s <= 10; ++s) {
        const size_t restarts = logsContaining("recorder: mic restart #").size();
        const size_t errors = eventsNamed("session.error").size();
        advance(1000, 1000);
        if (logsContaining("recorder: mic restart #").size() > restarts) {
            outcome += "restart at " + std::to_string(elapsedSinceStart()) + "; ";
        }
        if (eventsNamed("session.error").size() > errors) {
            outcome += "stalled at " + std::to_string(elapsedSinceStart()) + "; ";
        }
    }
    EXPECT_EQ(outcome, "restart at 2000; restart at 4000; restart at 6000; stalled at 8000; ");
    EXPECT_EQ(logsContaining("recorder: mic restart #1 (no audio for 11000ms)").size(), 1u);
}

// Whatever a capture had delivered when it is restarted (its output changed, a wake) is recorded; only
// what it hands over after it was replaced is left out.
TEST_F(Watchdog, ARestartKeepsWhatTheOldCaptureHadDelivered) {
    startOk(options("s1", true));
    auto first = captures->lastSystemAudio();
    first->deliver(tone(1600));
    first->reconfigure();  // the restart comes before the next take
    drain();
    auto second = captures->lastSystemAudio();
    ASSERT_NE(first, second);
    first->deliverLate(tone(3200));
    second->deliver(tone(800));
    drain();
    stop(std::nullopt);
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["systemAudioSamples"], 1600 + 800);
}

// A microphone rebuilt in the middle of a recording (a wake, a device that went quiet), or stopped, keeps
// what it had captured: the buffer it delivered last, not yet taken in, the half second a voice-processed
// capture still held back, and the half second that the echo canceller held when it started over.
class MicrophoneRebuild : public Watchdog,
                          public ::testing::WithParamInterface<std::tuple<const char*, size_t>> {};

TEST_P(MicrophoneRebuild, KeepsWhatTheOldCaptureHadCaptured) {
    const std::string rebuild = std::get<0>(GetParam());
    const size_t held = std::get<1>(GetParam());
    MicScript holding;
    holding.heldSamples = held;
    captures->scriptMicrophones({holding});
    startOk(options("s1"));
    auto first = captures->lastMicrophone();
    ASSERT_EQ(first->mode(), M::voiceProcessing);
    feedMic(tone(16000 * 4));
    first->deliver(tone(3072));  // handed over; the rebuild comes before the take that would read it
    if (rebuild == "wake") {
        recorder->handleWake();
        drain();
    } else if (rebuild == "stall") {
        advance(2500);  // nothing more from the device: the watchdog rebuilds it
    }
    ASSERT_EQ(logsContaining("recorder: mic restart #1").size(), rebuild == "none" ? 0u : 1u);
    ASSERT_EQ(captures->lastMicrophone() == first, rebuild == "none");
    feedMic(tone(16000 * 4));
    stop(std::nullopt);
    const int64_t given = (16000 * 8 + 3072) * 1000 / 16000;
    // What a holding capture hands over counts its hold's opening silence too.
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["micAudioMs"], given + int64_t(held) * 1000 / 16000);
    // Only the chunks' edges (the level gate's lead-in, the encoder's frames) may cut a few windows.
    int64_t stored = 0;
    for (const auto& ready : eventsNamed("chunk_ready")) stored += soundMsIn(ready);
    EXPECT_NEAR(stored, given, 64);
}

INSTANTIATE_TEST_SUITE_P(Rebuilds, MicrophoneRebuild,
                         ::testing::Combine(::testing::Values("none", "wake", "stall"),
                                            ::testing::Values(size_t{0}, size_t{8160})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "AfterAHold" : "");
                         });

TEST_F(Watchdog, BuffersOfAReplacedMicrophoneAreDropped) {
    startOk(options("s1"));
    auto first = captures->lastMicrophone();
    first->deliver(tone(1000));
    drain();
    recorder->handleWake();
    drain();
    first->deliverLate(tone(2000));
    captures->lastMicrophone()->deliver(tone(500));
    drain();
    stop(std::nullopt);
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["micAudioMs"], (1000 + 500) * 1000 / 16000);
}
