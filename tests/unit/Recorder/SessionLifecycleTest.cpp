// Sessions, operations, results and failures of the session recorder.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "RecorderFixture.h"
#include "support/Mp3Decode.h"
#include "support/RefusedThreadStarts.h"
#include "support/Speech.h"

using namespace pill;
using namespace pill::test;
using Failure = SessionRecorder::Failure;

namespace {

template <typename T>
Failure failureOf(const SessionRecorder::Result<T>& r) {
    if (auto* f = std::get_if<Failure>(&r)) return *f;
    ADD_FAILURE() << "expected a failure";
    return {};
}

}  // namespace

class SessionLifecycle : public RecorderFixture {};

TEST_F(SessionLifecycle, StartRecordsTheRowReportsTheResultAndWritesTheStartedLine) {
    auto r = startOk(options("s1"));
    EXPECT_FALSE(r.systemAudio);
    EXPECT_EQ(r.systemAudioPermission, "off");
    EXPECT_TRUE(r.voiceProcessing);  // vp first without system audio, and the script grants it
    EXPECT_EQ(r.startTime, 1'700'000'000'000);
    EXPECT_EQ(sessionRow("s1")->status, "ongoing");
    auto st = status();
    EXPECT_EQ(st.localSessionId, "s1");
    EXPECT_EQ(st.state, SessionRecorder::State::recording);
    auto lines = logsContaining("recorder: started s1 ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "recorder: started s1 systemAudio=false permission=off voiceProcessing=true noiseCancellation=none "
              "noiseSuppression=false serialFrom=0");
}

struct StartFailureCase {
    const char* name;
    std::function<void(RecorderFixture&)> arrange;
    std::string code;
    std::string message;  // empty: any text
    std::optional<std::string> rowStatus;  // nothing: no row at all
    bool rowEndTime = false;
    bool brokenModel = false;
};
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailures : public RecorderFixture, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailures, FailWithTheStepsCodeMessageAndRow) {
    const StartFailureCase& c = GetParam();
    if (c.brokenModel) {
        makeRecorder(false, [] { return std::make_unique<SileroVad>(std::filesystem::path("/nonexistent")); });
    }
    if (c.arrange) c.arrange(*this);
    auto r = start(options("s1"));
    Failure f = failureOf(r);
    EXPECT_EQ(f.code, c.code);
    if (!c.message.empty()) {
        EXPECT_EQ(f.message, c.message);
    }
    auto row = sessionRow("s1");
    if (!c.rowStatus) {
        EXPECT_FALSE(row.has_value());
    } else {
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->status, *c.rowStatus);
        EXPECT_EQ(row->endTime.has_value(), c.rowEndTime);
    }
    auto st = status();
    EXPECT_EQ(st.state, SessionRecorder::State::idle);
    EXPECT_FALSE(st.localSessionId.has_value());
    EXPECT_TRUE(eventNames().empty()) << "a failed start emits nothing";
    EXPECT_TRUE(logsContaining("recorder: started").empty());
}

MicScript silentMic() {
    MicScript m;
    m.probe = {MicrophoneProbe::Kind::noBuffers, 0};
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, StartFailures,
    ::testing::Values(
        StartFailureCase{"microphone permission denied",
                         [](RecorderFixture& f) { f.captures->setMicrophonePermission(RecorderPermission::denied); },
                         "MIC_PERMISSION_DENIED", "microphone access not granted to the helper", std::nullopt},
        StartFailureCase{"microphone permission refused when asked",
                         [](RecorderFixture& f) {
                             f.captures->setMicrophonePermission(RecorderPermission::undecided);
                             f.captures->setMicrophoneAccessAnswer(false);
                         },
                         "MIC_PERMISSION_DENIED", "microphone access not granted to the helper", std::nullopt},
        StartFailureCase{"voice model cannot be made", nullptr, "AUDIO_START_FAILED",
                         "VAD initialisation failed: silero_vad_legacy.onnx is missing from the helper bundle",
                         std::nullopt, false, true},
        StartFailureCase{"chunk folder cannot be made",
                         [](RecorderFixture& f) {
                             // A file where the chunk root's session folder must go.
                             std::filesystem::create_directories(f.dir / "audio-chunks");
                             std::ofstream(f.dir / "audio-chunks" / "s1") << "x";
                         },
                         "DISK_ERROR", "", std::nullopt},
        StartFailureCase{"free-space query fails", [](RecorderFixture& f) { f.freeSpaceFails = true; }, "DISK_ERROR",
                         "", std::nullopt},
        StartFailureCase{"less than 50 MiB free", [](RecorderFixture& f) { f.freeBytes = 52'428'799; }, "DISK_ERROR",
                         "disk full: 52428799 bytes available", std::nullopt},
        StartFailureCase{"session row cannot be written",
                         [](RecorderFixture& f) {
                             f.executeSql("CREATE TRIGGER no_sessions BEFORE INSERT ON sessions BEGIN "
                                          "SELECT RAISE(ABORT, 'sessions are read-only'); END;");
                         },
                         "DB_ERROR", "sqlite error 19: sessions are read-only", std::nullopt},
        StartFailureCase{"serial lookup fails",
                         [](RecorderFixture& f) {
                             // chunks becomes a view over a table that is then dropped: reading it fails.
                             f.executeSql("DROP TABLE chunks; CREATE TABLE gone (session_chunk_serial_number "
                                          "INTEGER, local_session_id TEXT); CREATE VIEW chunks AS SELECT * FROM "
                                          "gone; DROP TABLE gone;");
                         },
                         "DB_ERROR", "", std::string("start")},
        StartFailureCase{"capture reports permission denied",
                         [](RecorderFixture& f) {
                             MicScript m;
                             m.startError = std::make_exception_ptr(AudioCaptureError::permissionDenied());
                             f.captures->scriptMicrophones({m});
                         },
                         "MIC_PERMISSION_DENIED", "microphone access not granted to the helper", std::string("ended"),
                         true},
        StartFailureCase{"no microphone mode delivers audio",
                         [](RecorderFixture& f) { f.captures->scriptMicrophones({silentMic(), silentMic()}); },
                         "AUDIO_UNRESPONSIVE", "no microphone mode delivered audio (vp: no buffers; raw: no buffers)",
                         std::string("ended"), true},
        StartFailureCase{"microphone start error after zeros",
                         [](RecorderFixture& f) {
                             MicScript zeros;
                             zeros.probe = {MicrophoneProbe::Kind::zeros, 8};
                             MicScript broken;
                             broken.startError = std::make_exception_ptr(AudioCaptureError::noInputFormat());
                             f.captures->scriptMicrophones({zeros, broken});
                         },
                         "AUDIO_START_FAILED", "noInputFormat", std::string("ended"), true}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(SessionLifecycle, ExactlyFiftyMebibytesFreeIsEnough) {
    freeBytes = 52'428'800;
    startOk(options("s1"));
}

TEST_F(SessionLifecycle, UnansweredMicrophoneRequestFailsAfterSixSeconds) {
    captures->setMicrophonePermission(RecorderPermission::undecided);
    captures->setMicrophoneAccessAnswer(std::nullopt);
    std::promise<SessionRecorder::Result<SessionRecorder::StartResult>> done;
    auto future = done.get_future();
    recorder->start(options("s1"), [&](auto r) { done.set_value(std::move(r)); });
    // The queue waits on the recorder's clock; move it on until the wait gives up.
    int64_t moved = 0;
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && moved < 10000) {
        clock.advance(500);
        moved += 500;
    }
    auto r = future.get();
    EXPECT_EQ(failureOf(r).code, "MIC_PERMISSION_DENIED");
    EXPECT_GE(moved, 6000);
}

TEST_F(SessionLifecycle, RepeatedStartReportsTheRunningSessionAndAnotherIdIsRefused) {
    auto first = startOk(options("s1"));
    auto again = startOk(options("s1"));
    EXPECT_EQ(again.voiceProcessing, first.voiceProcessing);
    EXPECT_EQ(again.systemAudioPermission, first.systemAudioPermission);
    EXPECT_EQ(logsContaining("recorder: started s1").size(), 1u);
    EXPECT_EQ(logsContaining("recorder: repeated start for running session s1; reporting it as started").size(), 1u);
    EXPECT_EQ(captures->microphones().size(), 1u) << "no second capture";

    Failure f = failureOf(start(options("s2")));
    EXPECT_EQ(f.code, "SESSION_ACTIVE");
    EXPECT_EQ(f.message, "session s1 is recording");

    ASSERT_TRUE(std::get<bool>(pause("s1")) == false);
    f = failureOf(start(options("s2")));
    EXPECT_EQ(f.message, "session s1 is paused");
    // Paused with the same id: still the first start's result.
    startOk(options("s1"));
    EXPECT_EQ(status().state, SessionRecorder::State::paused);
}

TEST_F(SessionLifecycle, PauseResumeAndStopResults) {
    // Nothing active.
    EXPECT_EQ(failureOf(pause("s1")).code, "NO_SESSION");
    EXPECT_EQ(failureOf(pause("s1")).message, "no active session");
    EXPECT_EQ(failureOf(resume("s1")).code, "NO_SESSION");
    auto idleStop = stop(std::nullopt);
    auto* zero = std::get_if<SessionRecorder::StopResult>(&idleStop);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->chunkCount, 0);
    EXPECT_EQ(zero->durationMs, 0);
    EXPECT_TRUE(eventNames().empty());

    startOk(options("s1"));
    Failure f = failureOf(pause("other"));
    EXPECT_EQ(f.code, "SESSION_MISMATCH");
    EXPECT_EQ(f.message, "active session is s1");
    EXPECT_EQ(failureOf(resume("other")).message, "active session is s1");
    EXPECT_EQ(failureOf(stop(std::string("other"))).message, "active session is s1");

    EXPECT_TRUE(std::holds_alternative<SessionRecorder::Nothing>(resume("s1"))) << "resume while recording";
    EXPECT_EQ(std::get<bool>(pause("s1")), false) << "nothing held by the chunker";
    EXPECT_EQ(sessionRow("s1")->status, "pause");
    EXPECT_EQ(std::get<bool>(pause("s1")), false) << "pause while paused";
    EXPECT_TRUE(std::holds_alternative<SessionRecorder::Nothing>(resume("s1")));
    EXPECT_EQ(sessionRow("s1")->status, "ongoing");

    // Stop without an id ends whatever is active.
    auto stopped = stop(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StopResult>(stopped));
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["reason"], "stopped");
    EXPECT_EQ(ended[0].payload["localSessionId"], "s1");
    auto row = sessionRow("s1");
    EXPECT_EQ(row->status, "ended");
    EXPECT_EQ(row->endTime, clock.epochMs());
    EXPECT_TRUE(captures->lastMicrophone()->stopped());

    auto st = status();
    EXPECT_EQ(st.state, SessionRecorder::State::idle);
    EXPECT_FALSE(st.localSessionId);
    // Stop again while idle: the last result, nothing emitted.
    clearRecords();
    EXPECT_TRUE(std::holds_alternative<SessionRecorder::StopResult>(stop(std::string("s1"))));
    EXPECT_TRUE(eventNames().empty());
}

TEST_F(SessionLifecycle, StatusAfterStopKeepsTheLastCountsAndStopWhileIdleRepeatsThem) {
    startOk(options("s1"));
    feedMic(speechLasting(3.0));
    auto result = std::get<SessionRecorder::StopResult>(stop(std::string("s1")));
    EXPECT_GT(result.durationMs, 2500);
    EXPECT_GE(result.chunkCount, 1);
    auto st = status();
    EXPECT_EQ(st.state, SessionRecorder::State::idle);
    EXPECT_FALSE(st.localSessionId);
    EXPECT_EQ(st.chunkCount, result.chunkCount);
    EXPECT_EQ(st.durationMs, result.durationMs);
    auto again = std::get<SessionRecorder::StopResult>(stop(std::nullopt));
    EXPECT_EQ(again.chunkCount, result.chunkCount);
    EXPECT_EQ(again.durationMs, result.durationMs);
}

TEST_F(SessionLifecycle, PauseFlushStoresTheHeldSpeech) {
    startOk(options("s1"));
    feedMic(speechLasting(3.0));
    EXPECT_EQ(std::get<bool>(pause("s1")), true);
    EXPECT_EQ(eventsNamed("chunk_ready").size(), 1u);
    // Buffers while paused are dropped.
    auto before = status().durationMs;
    feedMic(speechLasting(1.0));
    EXPECT_EQ(status().durationMs, before);
    EXPECT_TRUE(eventsNamed("audio.level").size() > 0);
    size_t levels = eventsNamed("audio.level").size();
    advance(1000);
    EXPECT_EQ(eventsNamed("audio.level").size(), levels) << "no level events while paused";
}

TEST_F(SessionLifecycle, SerialsContinueAfterTheStoredChunksOfARestartedSession) {
    database.insertSession("s1", "w1", "u1", 1);
    for (int serial = 1; serial <= 5; ++serial) {
        database.insertChunk("id-" + std::to_string(serial), "s1", serial, std::to_string(serial) + ".mp3", 2);
    }
    startOk(options("s1"));
    EXPECT_EQ(logsContaining("serialFrom=5").size(), 1u);
    feedMic(speechLasting(3.0));
    stop(std::string("s1"));
    auto ready = eventsNamed("chunk_ready");
    ASSERT_GE(ready.size(), 1u);
    EXPECT_EQ(ready[0].payload["serial"], 6);
    EXPECT_EQ(ready[0].payload["chunkName"], "6.mp3");
    EXPECT_TRUE(std::filesystem::exists(dir / "audio-chunks" / "s1" / "6.mp3"));
    EXPECT_EQ(chunkSerials("s1").back(), 5 + static_cast<int64_t>(ready.size()));
}

TEST_F(SessionLifecycle, DiskFullDuringAPauseFlushEndsTheSessionAndFailsThePause) {
    startOk(options("s1"));
    feedMic(speechLasting(3.0));
    freeBytes = 1000;
    Failure f = failureOf(pause("s1"));
    EXPECT_EQ(f.code, "DISK_FULL");
    EXPECT_EQ(f.message, "chunk 1: 1000 bytes free");
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"session.error", "session.ended"}));
    auto error = eventsNamed("session.error")[0].payload;
    EXPECT_EQ(error["code"], "DISK_FULL");
    EXPECT_EQ(error["message"], "chunk 1: 1000 bytes free");
    EXPECT_EQ(error["fatal"], true);
    EXPECT_EQ(error["localSessionId"], "s1");
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["reason"], "DISK_FULL");
    EXPECT_EQ(status().state, SessionRecorder::State::idle);
    EXPECT_EQ(sessionRow("s1")->status, "ended");
    EXPECT_EQ(logsContaining("recorder: error DISK_FULL fatal=true: chunk 1: 1000 bytes free").size(), 1u);
}

TEST_F(SessionLifecycle, ChunkFailuresWhileRecordingEndTheSessionWithTheirCode) {
    struct Case {
        const char* name;
        std::function<void(RecorderFixture&)> breakIt;
        std::string code;
        std::string messageStart;
    };
    std::vector<Case> cases = {
        {"disk full", [](RecorderFixture& f) { f.freeBytes = 0; }, "DISK_FULL", "chunk 1: 0 bytes free"},
        {"chunk file cannot be written",
         [](RecorderFixture& f) { std::filesystem::create_directories(f.dir / "audio-chunks" / "s1" / "1.mp3.tmp"); },
         "DISK_ERROR", "chunk 1: chunk write failed: open 1.mp3.tmp: "},
        {"chunk row cannot be written",
         [](RecorderFixture& f) {
             f.executeSql("CREATE TRIGGER no_chunks BEFORE INSERT ON chunks BEGIN "
                          "SELECT RAISE(ABORT, 'chunks are read-only'); END;");
         },
         "DB_WRITE_FAILED", "chunk 1: sqlite error 19: chunks are read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        startOk(options("s1"));
        c.breakIt(*this);
        // 30 s of speech: the chunker releases a chunk while recording.
        feedMic(speechLasting(30.0));
        auto errors = eventsNamed("session.error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].payload["code"], c.code);
        EXPECT_EQ(errors[0].payload["message"].get<std::string>().rfind(c.messageStart, 0), 0u)
            << errors[0].payload["message"];
        EXPECT_EQ(errors[0].payload["fatal"], true);
        auto ended = eventsNamed("session.ended");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].payload["reason"], c.code);
        EXPECT_EQ(status().state, SessionRecorder::State::idle);
        // Repair for the next case.
        freeBytes = int64_t{1} << 40;
        std::filesystem::remove_all(dir / "audio-chunks" / "s1");
        executeSql("DROP TRIGGER IF EXISTS no_chunks; DELETE FROM chunks;");
    }
}

TEST_F(SessionLifecycle, FailingToEndTheRowIsReportedAndTheSessionStillEnds) {
    startOk(options("s1"));
    executeSql("CREATE TRIGGER no_end BEFORE UPDATE ON sessions WHEN NEW.session_status = 'ended' BEGIN "
               "SELECT RAISE(ABORT, 'cannot end'); END;");
    stop(std::string("s1"));
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"session.error", "session.ended"}));
    auto error = eventsNamed("session.error")[0].payload;
    EXPECT_EQ(error["code"], "DB_WRITE_FAILED");
    EXPECT_EQ(error["message"], "could not end session: sqlite error 19: cannot end");
    EXPECT_EQ(error["fatal"], false);
}

// A user at their process limit (a browser or a meeting app runs hundreds of threads) gets no thread for
// what the recorder does off its queue (the audio server's names, the system-audio start and stop): that
// runs on the queue instead, and a session starts, records and ends with its row ended and its end sent,
// whether the limit was reached before the start or during the session.
TEST_F(SessionLifecycle, ASessionStartsRecordsAndEndsWhileTheSystemRefusesThreads) {
    background = std::make_unique<ConcurrentQueue>(clock, 0);  // no idle thread waits for work
    makeRecorder(false);
    for (const bool fromTheStart : {true, false}) {
        const std::string id = fromTheStart ? "refused-from-the-start" : "refused-at-the-end";
        SCOPED_TRACE(id);
        clearRecords();
        std::optional<RefusedThreadStarts> refused;
        if (fromTheStart) refused.emplace();
        auto r = startOk(options(id, true));
        EXPECT_TRUE(r.systemAudio);
        auto system = captures->lastSystemAudio();
        ASSERT_TRUE(system);
        EXPECT_TRUE(system->started());
        system->deliver(tone(1600));
        feedMic(tone(16000));
        if (!refused) {
            // The pool's threads leave once their work is done: the stop would need a new one.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (background->threadCount() > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(background->threadCount(), 0);
            refused.emplace();
        }
        auto result = stop(id);
        ASSERT_TRUE(std::holds_alternative<SessionRecorder::StopResult>(result)) << failureOf(result).message;
        EXPECT_TRUE(system->stopped());
        auto ended = eventsNamed("session.ended");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].payload["reason"], "stopped");
        EXPECT_EQ(ended[0].payload["systemAudioSamples"], 1600);
        EXPECT_EQ(ended[0].payload["micAudioMs"], 1000);
        EXPECT_EQ(sessionRow(id)->status, "ended");
        EXPECT_TRUE(sessionRow(id)->endTime);
        EXPECT_EQ(background->threadCount(), 0);
    }
}

TEST_F(SessionLifecycle, StopSyncEndsTheSessionAsTerminated) {
    recorder->stopSync(2.0);  // idle: returns at once, no line
    EXPECT_TRUE(logsContaining("stopSync").empty());
    startOk(options("s1"));
    recorder->stopSync(2.0);
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["reason"], "terminated");
    EXPECT_EQ(sessionRow("s1")->status, "ended");
}

TEST_F(SessionLifecycle, StopSyncGivesUpWhenTheQueueIsBlockedAndTheStopRunsLater) {
    startOk(options("s1"));
    std::promise<void> release = holdQueue();
    std::thread caller([&] { recorder->stopSync(2.0); });
    // stopSync waits on the recorder's clock; move it on until it gives up.
    while (logsContaining("recorder: stopSync timed out after 2.0s").empty()) {
        clock.advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
    {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& e : events) EXPECT_NE(e.name, "session.ended");
    }
    release.set_value();
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["reason"], "terminated");
}

TEST_F(SessionLifecycle, EndedEventCarriesEveryCounter) {
    startOk(options("s1"));
    feedMic(speechLasting(2.0));
    stop(std::string("s1"));
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    const auto& p = ended[0].payload;
    for (const char* key : {"localSessionId", "chunkCount", "durationMs", "reason", "systemAudioSamples",
                            "systemAudioPeak", "storedAudioMs", "micAudioMs", "systemDrivenMs", "micRestarts",
                            "systemRestarts"}) {
        EXPECT_TRUE(p.contains(key)) << key;
    }
    EXPECT_EQ(p.size(), 11u);
    EXPECT_EQ(p["micAudioMs"], 2000);
    EXPECT_EQ(p["durationMs"], static_cast<int64_t>((2 * 16000 + kEchoHeldSamples) / 1024) * 1024 * 1000 / 16000);
    auto line = logsContaining("recorder: ended s1 ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find(" reason=stopped micAudioMs=2000 systemSamples=0 systemPeak=0 systemDrivenMs=0 "
                           "micRestarts=0 systemRestarts=0 micRms="),
              std::string::npos)
        << line[0];
}

// The captures hand buffers over between two takes of the recorder. A pause, a stop or a termination
// first takes in what is waiting (it was recorded before the request); a resume drops what was captured
// while paused.
TEST_F(SessionLifecycle, PauseStopAndTerminationTakeInWhatWaitsAndResumeDropsThePausedAudio) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    mic->deliver(constant(24000, 1000));  // 1.5 s handed over, not yet taken in
    ASSERT_TRUE(std::holds_alternative<bool>(pause("s1")));
    // 24,000 samples and the canceller's held ones (8160: 31 whole frames); the partial one goes with the
    // pause.
    const int64_t paused = static_cast<int64_t>((24000 + kEchoHeldSamples) / 1024) * 64;
    EXPECT_EQ(paused, 1984);
    EXPECT_EQ(status().durationMs, paused);
    mic->deliver(constant(16000, 1000));  // captured while paused
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::Nothing>(resume("s1")));
    mic->deliver(constant(1024, 1000));
    drain();
    EXPECT_EQ(status().durationMs, paused + 64);
    mic->deliver(constant(2048, 1000));
    auto stopped = std::get<SessionRecorder::StopResult>(stop(std::nullopt));
    // 2048 more, then the 3072 samples since the resume that the canceller still held.
    EXPECT_EQ(stopped.durationMs, paused + 64 + 128 + 192);

    startOk(options("s2"));
    captures->lastMicrophone()->deliver(constant(2048, 1000));
    recorder->stopSync(2.0);
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1].payload["reason"], "terminated");
    EXPECT_EQ(ended[1].payload["durationMs"], 256);
}

// The chunk that fails may be completed by the buffers a pause takes in: the session ends and the pause
// fails with the chunk's code, as when the pause's own flush fails.
TEST_F(SessionLifecycle, AChunkFailingWhileAPauseTakesInWhatWaitsFailsThePause) {
    startOk(options("s1"));
    // Speech to the level gate all along, so the chunker cuts only at its length limit.
    auto sound = tone(26 * 16000, 8000);
    const size_t taken = 10 * 16000;
    feedMic(std::vector<int16_t>(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(taken)));
    EXPECT_TRUE(eventsNamed("chunk_ready").empty()) << "no chunk before the length limit";
    freeBytes = 1000;
    // 16 s more, past the chunker's 24.96 s limit, handed over but not yet taken in.
    captures->lastMicrophone()->deliver(
        std::vector<int16_t>(sound.begin() + static_cast<std::ptrdiff_t>(taken), sound.end()));
    Failure f = failureOf(pause("s1"));
    EXPECT_EQ(f.code, "DISK_FULL");
    EXPECT_EQ(f.message, "chunk 1: 1000 bytes free");
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"session.error", "session.ended"}));
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["reason"], "DISK_FULL");
    EXPECT_EQ(status().state, SessionRecorder::State::idle);
}

// A stop or a termination takes in what waits in the same way, but a chunk failing there only ends the
// storing of chunks: the session ends with the stop's own reason, after all it had taken in (the
// canceller's tail included), and the stop succeeds with that session's result.
struct EndingCase {
    const char* name;
    bool sync;
    const char* reason;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class AChunkFailingWhileAnEndTakesInWhatWaits : public RecorderFixture,
                                                 public ::testing::WithParamInterface<EndingCase> {};

TEST_P(AChunkFailingWhileAnEndTakesInWhatWaits, EndsTheSessionWithTheEndsOwnReason) {
    const EndingCase c = GetParam();
    startOk(options("s1"));
    auto sound = tone(26 * 16000, 8000);
    const size_t taken = 10 * 16000;
    feedMic(std::vector<int16_t>(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(taken)));
    freeBytes = 1000;
    // Past the chunker's 24.96 s limit only once taken in by the end, and a second beyond it.
    captures->lastMicrophone()->deliver(
        std::vector<int16_t>(sound.begin() + static_cast<std::ptrdiff_t>(taken), sound.end()));
    const int64_t everything = static_cast<int64_t>((sound.size() + kEchoHeldSamples) / 1024) * 64;
    if (c.sync) {
        recorder->stopSync(2.0);
    } else {
        auto r = stop(std::nullopt);
        ASSERT_TRUE(std::holds_alternative<SessionRecorder::StopResult>(r)) << failureOf(r).code;
        EXPECT_EQ(std::get<SessionRecorder::StopResult>(r).chunkCount, 0);
        EXPECT_EQ(std::get<SessionRecorder::StopResult>(r).durationMs, everything);
    }
    // One failure: what comes after it is not tried again, neither by the take-in nor by the final flush.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"session.error", "session.ended"}));
    auto error = eventsNamed("session.error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].payload["code"], "DISK_FULL");
    EXPECT_EQ(error[0].payload["message"], "chunk 1: 1000 bytes free");
    EXPECT_EQ(error[0].payload["fatal"], true);
    EXPECT_EQ(error[0].payload["localSessionId"], "s1");
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["reason"], std::string(c.reason));
    EXPECT_EQ(ended[0].payload["chunkCount"], 0);
    EXPECT_EQ(ended[0].payload["durationMs"], everything);
    advance(1000);
    {
        std::lock_guard<std::mutex> g(mutex);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "session.ended") << "nothing after the end";
    }
    auto st = status();
    EXPECT_EQ(st.state, SessionRecorder::State::idle);
    EXPECT_EQ(st.durationMs, everything);
    EXPECT_EQ(sessionRow("s1")->status, "ended");
    EXPECT_TRUE(chunkSerials("s1").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AChunkFailingWhileAnEndTakesInWhatWaits,
                         ::testing::Values(EndingCase{"stop", false, "stopped"},
                                           EndingCase{"stopSync", true, "terminated"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the microphone delivered right up to the stop is in the stored chunk: the echo canceller's delay
// line is drained, not dropped. A 1 s tone that ends at the stop is stored whole (it would be cut to
// 590 ms without the drain). The silence before it makes the session end on a whole 1024-sample frame,
// since a partial last frame is not stored.
TEST_F(SessionLifecycle, TheLastSoundBeforeTheStopIsStoredWhole) {
    startOk(options("s1"));
    feedMic(constant(16000 + (1024 - (kEchoHeldSamples + 2 * 16000) % 1024) % 1024, 0));
    feedMic(tone(16000, 8000));
    stop(std::nullopt);
    auto ready = eventsNamed("chunk_ready");
    ASSERT_EQ(ready.size(), 1u);
    DecodedMp3 mp3 = decodeMp3File(ready[0].payload["path"].get<std::string>());
    // 10 ms windows that carry the tone.
    double loudest = 0;
    std::vector<double> windows;
    for (size_t at = 0; at + 160 <= mp3.samples.size(); at += 160) {
        double sum = 0;
        for (size_t k = 0; k < 160; ++k) sum += double(mp3.samples[at + k]) * mp3.samples[at + k];
        windows.push_back(std::sqrt(sum / 160));
        loudest = std::max(loudest, windows.back());
    }
    int toneWindows = 0;
    for (double w : windows) toneWindows += w > loudest / 4 ? 1 : 0;
    EXPECT_NEAR(toneWindows * 10, 1000, 40);
}

// A voice-processed microphone hands its audio on half a second late. Its last half second before a pause
// is recorded, and its half second of the pause that it still holds at the resume is not.
TEST_F(SessionLifecycle, AVoiceProcessedMicrophoneRecordsUpToThePauseAndNothingOfIt) {
    MicScript holding;
    holding.heldSamples = 8160;
    holding.deliveryDelayMs = 510;
    captures->scriptMicrophones({holding});
    startOk(options("s1"));
    ASSERT_TRUE(captures->lastMicrophone()->voiceProcessing());
    feedMic(tone(16000 * 4));
    ASSERT_TRUE(std::holds_alternative<bool>(pause("s1")));
    auto beforePause = eventsNamed("chunk_ready");
    ASSERT_EQ(beforePause.size(), 1u);
    EXPECT_NEAR(soundMsIn(beforePause[0]), 4000, 64) << "the held half second before the pause is stored";

    feedMic(tone(16000 * 2));  // said while paused
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::Nothing>(resume("s1")));
    feedMic(constant(16000 * 3, 0));
    feedMic(tone(16000));
    stop(std::nullopt);
    auto ready = eventsNamed("chunk_ready");
    ASSERT_GE(ready.size(), 2u);
    int64_t afterResume = 0;
    for (size_t i = 1; i < ready.size(); ++i) afterResume += soundMsIn(ready[i]);
    EXPECT_NEAR(afterResume, 1000, 64) << "only the second after the resume's silence, none of the pause";
}
