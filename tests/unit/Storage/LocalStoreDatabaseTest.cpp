/*
 * Runs LocalStoreDatabase against a real SQLite file in a temporary folder and checks the result
 * through a second, plain connection to that file. The store writes sessions and chunks; RawDb
 * reads them back, plants rows and columns that come from outside the store, or takes the write
 * lock to force contention. The store has to be opened before RawDb, because opening it creates
 * the folder and the tables. For the lock tests the store's sleep is replaced by a callback that
 * records each pause, so retries take no real time and a test can release the lock between two
 * tries.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Services/Recording/LocalStoreDatabase.h"
#include "support/TempDir.h"

using namespace pill;
namespace fs = std::filesystem;
using Status = LocalStoreDatabase::SessionStatus;

namespace {

// A second, plain SQLite connection to the same file: what another user of the store sees and does.
class RawDb {
public:
    explicit RawDb(const fs::path& path) {
        // sqlite3_open creates a missing file but not a missing folder, so this throws if the
        // store has not made the folder yet.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open failed");
        // With no time-out a locked database is reported at once, so exec() throws instead of
        // stalling the test.
        sqlite3_busy_timeout(db_, 0);
    }
    // Closing rolls back a transaction that is still open, so a test that returns early after
    // BEGIN IMMEDIATE does not leave the file locked.
    ~RawDb() { sqlite3_close_v2(db_); }
    // A copy would close the same connection twice.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite allocates the message, so it is copied before being freed; the exception
            // carries the copy.
            std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + message);
        }
    }
    // Every row, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // Numbers are converted too, so an INTEGER 1000 comes back as "1000". The pointer
                // is valid only until the next step or finalize, which is why the text is copied
                // into the row, and it is null for an SQL NULL.
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(row);
        }
        // An unfinalized statement could keep its read snapshot open, and later queries on this
        // connection would then miss what the store commits.
        sqlite3_finalize(statement);
        return out;
    }
    // Gives the first column of the first row. "<no row>" differs from "NULL", so a missing row
    // can't pass for a null value.
    std::string value(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? "<no row>" : r[0][0];
    }

private:
    sqlite3* db_ = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

// GoogleTest builds a new fixture for each test, so no rows or pauses carry over. dir has to stay
// declared before dbPath, whose initialiser reads it.
struct StoreTest : ::testing::Test {
    test::TempDir dir;
    fs::path dbPath = dir / "localstore" / "pendrik.db";

    // A store that does not wait inside SQLite and records its retry pauses instead of sleeping.
    std::vector<int64_t> pauses;
    // Runs inside the store's sleep, between two tries of a write. Left empty, the pause is only
    // recorded.
    std::function<void()> onPause;
    LocalStoreDatabase::Options recordingPauses(int busyTimeoutMs = 0) {
        LocalStoreDatabase::Options options;
        options.busyTimeoutMs = busyTimeoutMs;
        // The callback holds a pointer to the fixture, so a store using it must be destroyed
        // first; a store local to the test body is.
        options.sleep = [this](int64_t ms) {
            pauses.push_back(ms);
            if (onPause) onPause();
        };
        return options;
    }

    // The id is pasted into the SQL, so this works only for ids without a quote.
    Rows session(RawDb& raw, const std::string& id) {
        return raw.rows(
            "SELECT session_status, start_time, IFNULL(end_time, 'NULL'), workspace_id, user_oid, sync_status "
            "FROM sessions WHERE local_session_id = '" + id + "'");
    }
};

}  // namespace

// Whole column lists are compared, so a column that is added, dropped, moved or given another
// default fails here.
TEST_F(StoreTest, OpeningCreatesTheFolderTheFileAndTheSchema) {
    LocalStoreDatabase store(dbPath.string());
    EXPECT_EQ(store.path(), dbPath.string());
    EXPECT_TRUE(fs::exists(dbPath));

    RawDb raw(dbPath);
    // WAL mode is recorded in the database file, so this connection reports what the store has
    // set.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    // cid, name, type, notnull, default, pk
    EXPECT_EQ(raw.rows("PRAGMA table_info(sessions)"),
              (Rows{{"0", "local_session_id", "TEXT", "0", "NULL", "1"},
                    {"1", "session_status", "TEXT", "1", "NULL", "0"},
                    {"2", "start_time", "INTEGER", "1", "NULL", "0"},
                    {"3", "end_time", "INTEGER", "0", "NULL", "0"},
                    {"4", "workspace_id", "TEXT", "1", "NULL", "0"},
                    {"5", "user_oid", "TEXT", "1", "NULL", "0"},
                    {"6", "sync_status", "TEXT", "1", "'not_synced'", "0"}}));
    EXPECT_EQ(raw.rows("PRAGMA table_info(chunks)"),
              (Rows{{"0", "chunk_id", "TEXT", "0", "NULL", "1"},
                    {"1", "local_session_id", "TEXT", "1", "NULL", "0"},
                    {"2", "session_chunk_serial_number", "INTEGER", "1", "NULL", "0"},
                    {"3", "chunk_name", "TEXT", "1", "NULL", "0"},
                    {"4", "sync_status", "TEXT", "1", "'not_synced'", "0"},
                    {"5", "chunk_time", "INTEGER", "1", "NULL", "0"},
                    {"6", "sync_time", "INTEGER", "0", "NULL", "0"}}));
    EXPECT_EQ(raw.rows("PRAGMA table_info(session_sync_meta)"),
              (Rows{{"0", "local_session_id", "TEXT", "0", "NULL", "1"},
                    {"1", "backend_session_id", "TEXT", "0", "NULL", "0"},
                    {"2", "create_payload", "TEXT", "1", "NULL", "0"},
                    {"3", "client_id", "TEXT", "1", "NULL", "0"},
                    {"4", "upload_url", "TEXT", "0", "NULL", "0"},
                    {"5", "storage_provider", "TEXT", "0", "NULL", "0"},
                    {"6", "expires_at", "TEXT", "0", "NULL", "0"},
                    {"7", "created_at", "TEXT", "0", "NULL", "0"},
                    {"8", "ended_synced_at", "INTEGER", "0", "NULL", "0"},
                    {"9", "last_error", "TEXT", "0", "NULL", "0"},
                    {"10", "attempts", "INTEGER", "1", "0", "0"},
                    {"11", "pending_patch", "TEXT", "0", "NULL", "0"}}));
    // Column 2 of foreign_key_list is the table referred to.
    EXPECT_EQ(raw.rows("PRAGMA foreign_key_list(chunks)")[0][2], "sessions");
    // The name filter leaves out the sqlite_autoindex entries that SQLite makes itself for the
    // TEXT primary keys.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (Rows{{"idx_chunks_session_serial"}, {"idx_sessions_sync"}}));
    // The columns are seq, name, unique, origin and partial: "1" makes a serial unique within its
    // session, "c" means CREATE INDEX made it, and the last "0" means it covers all rows.
    EXPECT_EQ(raw.rows("PRAGMA index_list(chunks)")[0], (std::vector<std::string>{"0", "idx_chunks_session_serial",
                                                                                  "1", "c", "0"}));
    // The CHECK constraints hold.
    EXPECT_THROW(raw.exec("INSERT INTO sessions (local_session_id, session_status, start_time, workspace_id, "
                          "user_oid) VALUES ('x', 'paused', 1, 'w', 'u')"),
                 std::runtime_error);
    // 'start' is a valid status, so only 'lost' can be refused. The insert above leaves
    // sync_status to its default, so there only 'paused' can be; the accepted word is 'pause'.
    EXPECT_THROW(raw.exec("INSERT INTO sessions (local_session_id, session_status, start_time, workspace_id, "
                          "user_oid, sync_status) VALUES ('x', 'start', 1, 'w', 'u', 'lost')"),
                 std::runtime_error);
}

// Each block closes its connection before the next one opens, so the last store meets an existing
// file whose sessions table has a column it did not create.
TEST_F(StoreTest, ReopeningKeepsRowsAndColumnsOthersAdded) {
    {
        LocalStoreDatabase store(dbPath.string());
        store.insertSession("s1", "w", "u", 100);
        store.insertChunk("c1", "s1", 1, "1.mp3", 150);
    }
    {
        RawDb raw(dbPath);
        raw.exec("ALTER TABLE sessions ADD COLUMN title TEXT");
        raw.exec("UPDATE sessions SET title = 'Weekly' WHERE local_session_id = 's1'");
        // attempts is left out, so the 0 read at the end comes from the column default.
        raw.exec("INSERT INTO session_sync_meta (local_session_id, create_payload, client_id) VALUES ('s1', '{}', 'c')");
    }
    LocalStoreDatabase store(dbPath.string());
    EXPECT_EQ(store.maxChunkSerial("s1"), 1);
    RawDb raw(dbPath);
    EXPECT_EQ(raw.value("SELECT title FROM sessions WHERE local_session_id = 's1'"), "Weekly");
    EXPECT_EQ(raw.value("SELECT attempts FROM session_sync_meta"), "0");
}

// insertSession also accepts an id that is already stored: it then rewrites the row instead of
// failing on the primary key.
TEST_F(StoreTest, InsertSessionCreatesAndRestartsRows) {
    LocalStoreDatabase store(dbPath.string());
    RawDb raw(dbPath);

    store.insertSession("s1", "w1", "u1", 1000);
    EXPECT_EQ(session(raw, "s1"), (Rows{{"start", "1000", "NULL", "w1", "u1", "not_synced"}}));

    store.updateSessionStatus("s1", Status::ended, 5000);
    // Set away from the default first; with 'not_synced' a reset by the next insert would go
    // unnoticed.
    raw.exec("UPDATE sessions SET sync_status = 'synced' WHERE local_session_id = 's1'");
    store.insertSession("s1", "w2", "u2", 7000);
    EXPECT_EQ(session(raw, "s1"), (Rows{{"start", "7000", "NULL", "w2", "u2", "synced"}}))
        << "back to start, new start time, end cleared, sync state kept";

    raw.exec("INSERT INTO sessions (local_session_id, session_status, start_time, workspace_id, user_oid) "
             "VALUES ('made-by-host', 'created', 111, 'w0', 'u0')");
    // Only the start time is spared: w0 and u0 still become w3 and u3, and 999 is dropped in
    // favour of 111.
    store.insertSession("made-by-host", "w3", "u3", 999);
    EXPECT_EQ(session(raw, "made-by-host"), (Rows{{"start", "111", "NULL", "w3", "u3", "not_synced"}}))
        << "a created row keeps its start time";
}

TEST_F(StoreTest, UpdateSessionStatusWritesTheRawValueAndTheEndTime) {
    LocalStoreDatabase store(dbPath.string());
    RawDb raw(dbPath);
    store.insertSession("s", "w", "u", 10);
    struct Case {
        Status status;
        std::optional<int64_t> end;
        const char* stored;
        const char* storedEnd;
    };
    // The order matters. Going from pause with end 20 back to ongoing shows that nullopt clears a
    // stored end time rather than leaving it, and ended to start shows it again. 9'000'000'000'000
    // does not fit in 32 bits, so it would expose a narrowed value.
    for (const Case c : {Case{Status::ongoing, std::nullopt, "ongoing", "NULL"}, Case{Status::pause, 20, "pause", "20"},
                         Case{Status::ongoing, std::nullopt, "ongoing", "NULL"},
                         Case{Status::ended, 9'000'000'000'000, "ended", "9000000000000"},
                         Case{Status::start, std::nullopt, "start", "NULL"}}) {
        SCOPED_TRACE(c.stored);
        store.updateSessionStatus("s", c.status, c.end);
        EXPECT_EQ(raw.value("SELECT session_status || ' ' || IFNULL(end_time, 'NULL') FROM sessions"),
                  std::string(c.stored) + " " + c.storedEnd);
    }
    // An unknown id matches no row: the call neither throws nor creates a session.
    EXPECT_NO_THROW(store.updateSessionStatus("nobody", Status::ended, 1));
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(StoreTest, MaxChunkSerialContinuesAfterTheHighestStored) {
    LocalStoreDatabase store(dbPath.string());
    store.insertSession("s", "w", "u", 10);
    store.insertSession("other", "w", "u", 10);
    // A session without chunks and an id without a session both give 0, so a caller that adds 1
    // starts at serial 1.
    EXPECT_EQ(store.maxChunkSerial("s"), 0);
    EXPECT_EQ(store.maxChunkSerial("no-row"), 0);
    // Serials 3 and 4 are skipped so that the highest serial, 5, differs from the number of
    // chunks, 3.
    for (int64_t serial : {1, 2, 5}) {
        store.insertChunk("c" + std::to_string(serial), "s", serial, std::to_string(serial) + ".mp3", 100 + serial);
    }
    // A higher serial in another session must not leak into the result for "s".
    store.insertChunk("o9", "other", 9, "9.mp3", 100);
    EXPECT_EQ(store.maxChunkSerial("s"), 5);

    RawDb raw(dbPath);
    EXPECT_EQ(raw.rows("SELECT chunk_id, local_session_id, session_chunk_serial_number, chunk_name, sync_status, "
                       "chunk_time, IFNULL(sync_time, 'NULL') FROM chunks WHERE chunk_id = 'c5'"),
              (Rows{{"c5", "s", "5", "5.mp3", "not_synced", "105", "NULL"}}));
}

TEST_F(StoreTest, ConstraintFailuresCarryCode19AndSqlitesTextAndStoreNothing) {
    LocalStoreDatabase store(dbPath.string());
    store.insertSession("s", "w", "u", 10);
    store.insertChunk("c1", "s", 1, "1.mp3", 100);
    struct Case {
        const char* name;
        std::function<void()> insert;
        const char* text;
    };
    // The first case uses a new chunk id, so only the pair ("s", 1) can clash. The second depends
    // on foreign keys being enforced on the store's connection, which SQLite leaves off unless the
    // connection or the build turns it on.
    const Case cases[] = {
        {"serial stored before", [&] { store.insertChunk("c2", "s", 1, "1.mp3", 200); },
         "sqlite error 19: UNIQUE constraint failed: chunks.local_session_id, chunks.session_chunk_serial_number"},
        {"no session row", [&] { store.insertChunk("c3", "ghost", 1, "1.mp3", 200); },
         "sqlite error 19: FOREIGN KEY constraint failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.insert();
            // ADD_FAILURE lets the loop go on to the next case, where FAIL would leave the test.
            ADD_FAILURE() << "stored";
        } catch (const LocalStoreError& e) {
            // This is the primary code SQLITE_CONSTRAINT, not an extended one such as 2067 for a
            // unique index.
            EXPECT_EQ(e.code(), 19);
            EXPECT_FALSE(e.isBusy());
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    RawDb raw(dbPath);
    EXPECT_EQ(raw.rows("SELECT chunk_id FROM chunks"), (Rows{{"c1"}}));
    // The store is still usable after the failures.
    store.insertChunk("c2", "s", 2, "2.mp3", 300);
    EXPECT_EQ(store.maxChunkSerial("s"), 2);
}

// finalizeOrphans ends sessions left in start, ongoing or pause. The end time is the latest chunk
// time, or the start time if there are no chunks: "ongoing" has chunks at 1000 and 2000 and ends
// at 2000, "paused" has none and ends at its start, 500. Rows that are created or already ended
// stay as they are, so the count is 3.
TEST_F(StoreTest, FinalizeOrphansEndsOpenSessionsAtTheirLastChunk) {
    {
        LocalStoreDatabase store(dbPath.string());
        store.insertSession("ongoing", "w", "u", 100);
        store.updateSessionStatus("ongoing", Status::ongoing, std::nullopt);
        store.insertChunk("a", "ongoing", 1, "1.mp3", 1000);
        store.insertChunk("b", "ongoing", 2, "2.mp3", 2000);
        store.insertSession("paused", "w", "u", 500);
        store.updateSessionStatus("paused", Status::pause, std::nullopt);
        store.insertSession("started", "w", "u", 700);
        store.insertSession("done", "w", "u", 50);
        store.updateSessionStatus("done", Status::ended, 60);
    }
    RawDb raw(dbPath);
    raw.exec("INSERT INTO sessions (local_session_id, session_status, start_time, workspace_id, user_oid) "
             "VALUES ('created', 'created', 5, 'w', 'u')");

    LocalStoreDatabase store(dbPath.string());
    EXPECT_EQ(store.finalizeOrphans(), 3);
    EXPECT_EQ(raw.rows("SELECT local_session_id, session_status, IFNULL(end_time, 'NULL') FROM sessions "
                       "ORDER BY local_session_id"),
              (Rows{{"created", "created", "NULL"},
                    {"done", "ended", "60"},
                    {"ongoing", "ended", "2000"},
                    {"paused", "ended", "500"},
                    {"started", "ended", "700"}}));
    // The first call left no open session, so repeating it changes nothing.
    EXPECT_EQ(store.finalizeOrphans(), 0);
}

TEST_F(StoreTest, IdsAreStoredAsGivenNeverReadAsSql) {
    LocalStoreDatabase store(dbPath.string());
    // Pasted into a statement, this id would close the string literal and drop the table. The
    // store has to bind it as a value, and the chunk count at the end shows that the table
    // survived.
    const std::string id = "x'); DROP TABLE chunks; --";
    const std::string odd = "Ünïcode \"quoted\" ' ; --";
    store.insertSession(id, odd, "u", 1);
    store.insertChunk("c", id, 1, "1.mp3", 2);
    EXPECT_EQ(store.maxChunkSerial(id), 1);
    RawDb raw(dbPath);
    EXPECT_EQ(raw.rows("SELECT local_session_id, workspace_id FROM sessions"), (Rows{{id, odd}}));
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM chunks"), "1");
}

// Another connection holds the write lock (BEGIN IMMEDIATE); SQLite's busy time-out waits for it.
TEST_F(StoreTest, AWriteWaitsForAnotherWritersLockAndCommitsOnceItIsReleased) {
    // The 5000 ms time-out leaves ample room for the lock, which is held for little more than the
    // 50 ms below.
    LocalStoreDatabase store(dbPath.string(), recordingPauses(5000));
    store.insertSession("s", "w", "u", 1);
    RawDb other(dbPath);
    other.exec("BEGIN IMMEDIATE");
    // launch::async forces a separate thread. A deferred task would not start before get(), and
    // wait_for would report deferred instead of timeout.
    auto write = std::async(std::launch::async, [&] { store.insertChunk("c1", "s", 1, "1.mp3", 10); });
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "it waits for the lock";
    other.exec("COMMIT");
    // get() rethrows whatever the insert threw, so a failed write fails the test here.
    write.get();
    EXPECT_EQ(store.maxChunkSerial("s"), 1);
    EXPECT_TRUE(pauses.empty()) << "the busy time-out covered the wait";
}

// With no busy wait inside SQLite, the store's own retry takes over: it pauses, tries again, and commits
// once the other writer is gone.
TEST_F(StoreTest, ABusyWriteIsRetriedAfterAPauseAndThenCommits) {
    // The session is inserted before the lock is taken, so the recorded pauses belong to the chunk
    // alone.
    LocalStoreDatabase store(dbPath.string(), recordingPauses());
    store.insertSession("s", "w", "u", 1);
    RawDb other(dbPath);
    other.exec("BEGIN IMMEDIATE");
    int released = 0;
    // Try 1 fails and pauses, try 2 fails and pauses, and that second pause commits the other
    // transaction. Try 3 then succeeds, which gives exactly two pauses of 200 ms.
    onPause = [&] {
        if (++released == 2) other.exec("COMMIT");
    };
    store.insertChunk("c1", "s", 1, "1.mp3", 10);
    EXPECT_EQ(pauses, (std::vector<int64_t>{200, 200}));
    EXPECT_EQ(store.maxChunkSerial("s"), 1);
}

TEST_F(StoreTest, AWriteLockedOutForAllFourTriesFailsAsBusyAndStoresNothing) {
    LocalStoreDatabase store(dbPath.string(), recordingPauses());
    store.insertSession("s", "w", "u", 1);
    RawDb other(dbPath);
    other.exec("BEGIN IMMEDIATE");
    try {
        store.insertChunk("c1", "s", 1, "1.mp3", 10);
        FAIL() << "written through another writer's lock";
    } catch (const LocalStoreError& e) {
        // 5 is SQLITE_BUSY.
        EXPECT_EQ(e.code(), 5);
        EXPECT_TRUE(e.isBusy());
        EXPECT_STREQ(e.what(), "sqlite error 5: database is locked");
    }
    // Four tries have three pauses between them; the last failure is thrown without a further
    // pause.
    EXPECT_EQ(pauses, (std::vector<int64_t>{200, 200, 200}));
    // Reading needs no write lock.
    EXPECT_EQ(store.maxChunkSerial("s"), 0);
    // Once the lock is gone the same chunk id and serial are accepted, so the caller can simply
    // repeat a write that failed as busy.
    other.exec("ROLLBACK");
    store.insertChunk("c1", "s", 1, "1.mp3", 10);
    EXPECT_EQ(store.maxChunkSerial("s"), 1);
}

// One store is shared by four threads without any locking in the test, so the calls have to be
// serialised by the store itself.
TEST_F(StoreTest, CallsFromManyThreadsDoNotOverlap) {
    LocalStoreDatabase store(dbPath.string());
    store.insertSession("s", "w", "u", 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Gives each thread its own range, 1 to 10 for t = 0 and 31 to 40 for t = 3, so no
                // insert can hit the unique index and both the maximum and the count must be 40.
                const int serial = t * 10 + i + 1;
                store.insertChunk("c" + std::to_string(serial), "s", serial, "x.mp3", serial);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.maxChunkSerial("s"), 40);
    RawDb raw(dbPath);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM chunks"), "40");
}

TEST_F(StoreTest, AStoreThatCannotBeOpenedThrowsAndLeavesTheFileAlone) {
    {
        SCOPED_TRACE("not a database");
        fs::create_directories(dbPath.parent_path());
        const std::string garbage(8192, 'g');
        // The stream is a temporary, closed at the end of this statement, so all 8192 bytes are
        // written before the store opens the file.
        std::ofstream(dbPath, std::ios::binary) << garbage;
        try {
            LocalStoreDatabase store(dbPath.string());
            FAIL() << "opened";
        } catch (const LocalStoreError& e) {
            EXPECT_STREQ(e.what(), "sqlite error 26: file is not a database");
        }
        // The bytes are compared after the failed open, so a store that replaced or reinitialised
        // an unreadable file would fail here.
        std::ifstream in(dbPath, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), garbage);
    }
    {
        SCOPED_TRACE("a folder where the file should be");
        fs::create_directories(dir / "folder.db");
        try {
            LocalStoreDatabase store((dir / "folder.db").string());
            FAIL() << "opened";
        } catch (const LocalStoreError& e) {
            EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
            EXPECT_STREQ(e.what(), "sqlite error 14: unable to open database file");
        }
    }
    {
        SCOPED_TRACE("parent folder under a regular file");
        std::ofstream(dir / "plain") << "x";
        // Here the parent folder can't be created, so the error comes from the filesystem library
        // and not as a LocalStoreError.
        EXPECT_THROW(LocalStoreDatabase((dir / "plain" / "pendrik.db").string()), fs::filesystem_error);
    }
}

TEST(LocalStoreError, TextAndBusyCodes) {
    EXPECT_STREQ(LocalStoreError(19, "constraint").what(), "sqlite error 19: constraint");
    // 5 is SQLITE_BUSY and 6 is SQLITE_LOCKED, the two codes that count as busy; a general error
    // (1) and a constraint failure (19) do not.
    for (int code : {1, 5, 6, 19}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(LocalStoreError(code, "m").isBusy(), code == 5 || code == 6);
    }
}
