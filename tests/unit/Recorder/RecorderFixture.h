#pragma once
// A session recorder over a real local store and chunk writer in a temp folder, the real voice model,
// scripted captures, a manual clock and in-memory user defaults; events and log lines are kept
// (RecorderRecords).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/ConcurrentQueue.h"
#include "Platform/UserDefaults.h"
#include "Services/Recording/ChunkWriter.h"
#include "Services/Recording/LocalStoreDatabase.h"
#include "Services/Recording/SessionRecorder.h"
#include "Services/Recording/SileroVad.h"
#include "support/Mp3Decode.h"
#include "support/RecorderRecords.h"
#include "support/ScriptedCaptures.h"
#include "support/StoreRows.h"
#include "support/TempDir.h"

namespace pill::test {

// What a pause or stop drains from the echo canceller's delay line beyond the audio handed over: the
// recording starts with as much silence, so a session records this much more than it was given.
inline constexpr size_t kEchoHeldSamples = EchoCanceller::kHeldSamples;
inline constexpr int64_t kEchoHeldMs = static_cast<int64_t>(kEchoHeldSamples) * 1000 / 16000;

inline std::vector<int16_t> constant(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

// A 1 kHz square wave: a signal to the probe and, loud enough, speech to the level gate all along.
inline std::vector<int16_t> tone(size_t n, int16_t amplitude = 3000) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(amplitude * ((i / 8) % 2 ? 1 : -1));
    return out;
}

// Milliseconds of a stored chunk's decoded audio that carry sound (16 ms windows above a quiet floor).
inline int64_t soundMsIn(const RecordedEvent& chunkReady) {
    const DecodedMp3 mp3 = decodeMp3File(chunkReady.payload["path"].get<std::string>());
    int64_t sound = 0;
    for (size_t at = 0; at + 256 <= mp3.samples.size(); at += 256) {
        double power = 0;
        for (size_t i = 0; i < 256; ++i) power += double(mp3.samples[at + i]) * mp3.samples[at + i];
        if (std::sqrt(power / 256) >= 100) sound += 16;
    }
    return sound;
}

struct SessionRow {
    std::string status;
    std::optional<int64_t> endTime;
};

class RecorderFixture : public ::testing::Test, public RecorderRecords {
public:
    RecorderFixture() { makeRecorder(false); }
    ~RecorderFixture() override { releaseRecorder(recorder); }

    void makeRecorder(bool storeUnprocessed, SessionRecorder::VadFactory makeVad = nullptr) {
        releaseRecorder(recorder);
        if (!makeVad) makeVad = sileroVadFactory();
        SessionRecorder::Dependencies deps{database, writer,           std::move(makeVad), captures,
                                           captures, clock,            &defaults,          storeUnprocessed,
                                           logSink(), background.get()};
        recorder = SessionRecorder::create(std::move(deps));
        recorder->setOnEvent(eventSink());
    }

    static SessionRecorder::StartOptions options(const std::string& id = "s1", bool systemAudio = false) {
        SessionRecorder::StartOptions o;
        o.localSessionId = id;
        o.workspaceId = "w1";
        o.userOid = "u1";
        o.startTime = 1'700'000'000'000;
        o.systemAudio = systemAudio;
        return o;
    }

    SessionRecorder::Result<SessionRecorder::StartResult> start(const SessionRecorder::StartOptions& o) {
        std::promise<SessionRecorder::Result<SessionRecorder::StartResult>> done;
        recorder->start(o, [&](auto r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    SessionRecorder::StartResult startOk(const SessionRecorder::StartOptions& o) {
        auto r = start(o);
        if (auto* f = std::get_if<SessionRecorder::Failure>(&r)) {
            ADD_FAILURE() << "start failed: " << f->code << " " << f->message;
            return {};
        }
        return std::get<SessionRecorder::StartResult>(r);
    }
    SessionRecorder::Result<bool> pause(const std::string& id) {
        std::promise<SessionRecorder::Result<bool>> done;
        recorder->pause(id, [&](auto r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    SessionRecorder::Result<SessionRecorder::Nothing> resume(const std::string& id) {
        std::promise<SessionRecorder::Result<SessionRecorder::Nothing>> done;
        recorder->resume(id, [&](auto r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    SessionRecorder::Result<SessionRecorder::StopResult> stop(std::optional<std::string> id) {
        std::promise<SessionRecorder::Result<SessionRecorder::StopResult>> done;
        recorder->stop(std::move(id), [&](auto r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    SessionRecorder::Status status() {
        std::promise<SessionRecorder::Status> done;
        recorder->status([&](auto s) { done.set_value(std::move(s)); });
        return done.get_future().get();
    }

    // Holds the recorder's queue (a busy machine, a long write) until the returned promise is set.
    std::promise<void> holdQueue() {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto blocked = std::make_shared<std::promise<void>>();
        recorder->queue().async([blocked, released] {
            blocked->set_value();
            released.wait();
        });
        blocked->get_future().wait();
        return release;
    }
    // Takes in what the captures handed over and runs everything queued so far.
    void drain() {
        auto r = recorder;
        r->queue().sync([r] { r->takeCaptureBuffers(); });
    }
    // Moves time on in steps no longer than the level timer's interval, running what comes due.
    void advance(int64_t ms, int64_t step = 64) {
        while (ms > 0) {
            int64_t d = std::min(ms, step);
            clock.advance(d);
            drain();
            ms -= d;
        }
    }
    // Delivers the samples as microphone buffers of `buffer` samples, time moving on with each buffer.
    void feedMic(const std::vector<int16_t>& samples, size_t buffer = 1024) {
        auto mic = captures->lastMicrophone();
        for (size_t at = 0; at < samples.size(); at += buffer) {
            size_t n = std::min(buffer, samples.size() - at);
            mic->deliver(std::span<const int16_t>(samples.data() + at, n));
            drain();  // taken in before any timer that comes due
            advance(static_cast<int64_t>(n * 1000 / 16000));
        }
    }

    // The events called `name` once everything queued so far has run.
    std::vector<RecordedEvent> eventsNamed(const std::string& name) {
        drain();
        return RecorderRecords::eventsNamed(name);
    }
    std::vector<std::string> eventNames() {
        drain();
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.name != "audio.level") out.push_back(e.name);
        return out;
    }
    std::vector<std::string> logsContaining(const std::string& part) {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::string> out;
        for (const auto& l : logLines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    void clearRecords() {
        drain();
        std::lock_guard<std::mutex> g(mutex);
        events.clear();
        logLines.clear();
    }

    // Reads the store through a connection of its own.
    std::optional<SessionRow> sessionRow(const std::string& id) {
        auto rows = readStoreRows(dbPath(), "SELECT session_status, end_time FROM sessions WHERE local_session_id = ?",
                                  {id});
        if (rows.empty()) return std::nullopt;
        SessionRow row{rows[0][0].value_or(""), std::nullopt};
        if (rows[0][1]) row.endTime = std::stoll(*rows[0][1]);
        return row;
    }
    std::vector<int64_t> chunkSerials(const std::string& id) {
        const std::string sql =
            "SELECT session_chunk_serial_number FROM chunks WHERE local_session_id = ? "
            "ORDER BY session_chunk_serial_number";
        std::vector<int64_t> out;
        for (const auto& row : readStoreRows(dbPath(), sql, {id})) out.push_back(std::stoll(row[0].value_or("0")));
        return out;
    }
    // Runs SQL on a connection of its own (to break the store on purpose).
    void executeSql(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        char* error = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
    MicrophoneModeMemory modeMemory() { return MicrophoneModeMemory(defaults, ScriptedCaptureFactory::kAudioServer); }
    std::string dbPath() const { return (dir / "pendrik.db").string(); }

    TempDir dir;
    ManualClock clock;
    InMemoryUserDefaults defaults;
    std::atomic<int64_t> freeBytes{int64_t{1} << 40};
    std::atomic<bool> freeSpaceFails{false};
    LocalStoreDatabase database{(dir / "pendrik.db").string()};
    ChunkWriter writer{dir / "audio-chunks", [this](const std::filesystem::path&) -> std::optional<int64_t> {
                           if (freeSpaceFails) throw std::system_error(EIO, std::generic_category(), "statvfs");
                           return freeBytes.load();
                       }};
    std::shared_ptr<ScriptedCaptureFactory> captures = std::make_shared<ScriptedCaptureFactory>();
    // Where the recorder's capture starts and stops run, set before makeRecorder(): empty, the shared pool.
    std::unique_ptr<ConcurrentQueue> background;
    std::shared_ptr<SessionRecorder> recorder;
};

}  // namespace pill::test
