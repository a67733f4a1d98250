// A store write can hold the recorder's queue for as long as the database stays locked by another user of
// the file: every try waits out SQLite's busy time-out, with a pause between tries. The captures go on
// meanwhile, and none of their audio may be lost.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "RecorderFixture.h"

using namespace pill;
using namespace pill::test;

namespace {

// The fixture's recorder over a store of its own whose busy waits the test plays out: SQLite gives up at
// once, and each pause between tries stands for a whole busy time-out plus the pause, during which the
// microphone goes on delivering.
class StoreStall : public RecorderFixture {
public:
    StoreStall() {
        releaseRecorder(recorder);
        SessionRecorder::Dependencies deps{stallingStore, writer,   sileroVadFactory(), captures, captures,
                                           clock,         &defaults, false,              logSink()};
        recorder = SessionRecorder::create(std::move(deps));
        recorder->setOnEvent(eventSink());
    }
    ~StoreStall() override {
        releaseRecorder(recorder);
        if (locker) sqlite3_close(locker);
    }

    // Another connection takes the write lock and keeps it until the store's last try.
    void lockTheStore() {
        ASSERT_EQ(sqlite3_open_v2(stallingPath().c_str(), &locker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    std::string stallingPath() const { return (dir / "stalling.db").string(); }

    // What the product waits per busy try.
    static constexpr int64_t kBusyTimeoutMs = 5000;
    static_assert(LocalStoreDatabase::kTransactionTries == 4);

    std::atomic<int> pauses{0};
    std::atomic<int64_t> deliveredDuringStallMs{0};
    sqlite3* locker = nullptr;
    LocalStoreDatabase stallingStore{stallingPath(), [this] {
                                         LocalStoreDatabase::Options o;
                                         o.busyTimeoutMs = 0;
                                         o.sleep = [this](int64_t pauseMs) { playOutBusyTry(pauseMs); };
                                         return o;
                                     }()};

private:
    void deliverMicMs(int64_t ms) {
        auto mic = captures->lastMicrophone();
        for (int64_t at = 0; at < ms; at += 40) mic->deliver(tone(640));  // the captures' 40 ms fragments
        deliveredDuringStallMs += ms;
    }
    // Runs on the store's queue while the recorder's queue waits for the write.
    void playOutBusyTry(int64_t pauseMs) {
        const int pause = ++pauses;
        deliverMicMs(kBusyTimeoutMs + pauseMs);  // the try that just failed, and this pause
        if (pause == LocalStoreDatabase::kTransactionTries - 1) {
            // The last try waits nearly its whole time-out before the lock comes free.
            deliverMicMs(kBusyTimeoutMs - 40);
            ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
};

}  // namespace

TEST_F(StoreStall, AudioCapturedWhileAChunkWriteWaitsOutTheLongestLockIsAllRecorded) {
    startOk(options("s1"));
    lockTheStore();
    // Eleven seconds of speech and a pause end a segment long enough to be stored: its write meets the lock.
    // (The pause is longer than the echo canceller's delay and the chunker's quiet run together.)
    feedMic(tone(11 * 16000), 640);
    feedMic(constant(24000, 0), 640);
    drain();
    ASSERT_EQ(pauses.load(), LocalStoreDatabase::kTransactionTries - 1) << "the write waited out every try";
    EXPECT_EQ(deliveredDuringStallMs.load(), LocalStoreDatabase::kTransactionTries * kBusyTimeoutMs +
                                                 (LocalStoreDatabase::kTransactionTries - 1) *
                                                     LocalStoreDatabase::kRetryPauseMs -
                                                 40);
    stop(std::string("s1"));

    EXPECT_TRUE(logsContaining("buffers dropped while the recorder was busy").empty());
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["reason"], "stopped");
    EXPECT_EQ(ended[0].payload["micAudioMs"], 12500 + deliveredDuringStallMs.load()) << "every buffer taken in";
    int64_t storedMs = 0;
    for (const auto& chunk : eventsNamed("chunk_ready")) storedMs += chunk.payload["durationMs"].get<int64_t>();
    EXPECT_GE(storedMs, 10000 + deliveredDuringStallMs.load()) << "the speech of the stall is stored too";
}
