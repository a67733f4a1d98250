#pragma once
// The SQLite index of recording sessions and their chunk files (the store's "pendrik.db").
//
// Opens or creates the file and its schema (sessions, chunks, the sync columns and session_sync_meta, which
// the helper creates with their defaults and never reads or changes), records sessions as they start,
// pause, resume and end, records each stored chunk, and ends the sessions a previous run left open. WAL
// journal, a busy time-out, and every write in its own immediate transaction retried while another
// connection holds the lock. Only prepared statements with bound parameters; no SQL is built from input.
// The folder is 0700 and the database with its WAL, shared-memory and journal files 0600, whatever the
// umask (PrivateFiles).
//
// Thread contract: every public call runs synchronously on the store's own serial queue, so calls from any
// threads never overlap; calling the store from its own queue traps. Failures throw LocalStoreError.
#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SerialQueue.h"
#include "Services/Recording/LocalStoreError.h"

namespace pill {

class LocalStoreDatabase {
public:
    enum class SessionStatus { start, ongoing, pause, ended };
    static std::string_view rawValue(SessionStatus status);

    // A value bound to a statement parameter: null, text or a 64-bit integer.
    struct Value {
        enum class Kind { null, text, integer };
        Value() = default;
        Value(std::string value) : kind(Kind::text), text(std::move(value)) {}
        Value(int64_t value) : kind(Kind::integer), integer(value) {}
        Kind kind = Kind::null;
        std::string text;
        int64_t integer = 0;
    };

    struct Options {
        // SQLite waits this long for another connection's lock before a statement reports busy.
        int busyTimeoutMs = 5000;
        // The pause between tries of a busy transaction; it blocks the store's queue. Tests replace it.
        std::function<void(int64_t ms)> sleep;
    };

    // Creates missing parent folders (their error is thrown as std::filesystem::filesystem_error), opens or
    // creates the file and its schema; throws LocalStoreError.
    explicit LocalStoreDatabase(std::string path);
    LocalStoreDatabase(std::string path, Options options);
    ~LocalStoreDatabase();
    LocalStoreDatabase(const LocalStoreDatabase&) = delete;
    LocalStoreDatabase& operator=(const LocalStoreDatabase&) = delete;

    const std::string& path() const { return path_; }

    // New id: a row in "start". Existing id: back to "start", end time cleared, workspace and user
    // replaced, start time replaced unless the stored row is "created".
    void insertSession(const std::string& localSessionId, const std::string& workspaceId,
                       const std::string& userOid, int64_t startTime);
    // No row for the id: nothing changes, no error.
    void updateSessionStatus(const std::string& localSessionId, SessionStatus status,
                             std::optional<int64_t> endTime);
    // The highest stored serial of the session; 0 when it has none.
    int64_t maxChunkSerial(const std::string& localSessionId);
    // A (session, serial) pair that exists, or a session without a row, fails with code 19.
    void insertChunk(const std::string& chunkId, const std::string& localSessionId, int64_t serial,
                     const std::string& chunkName, int64_t chunkTime);
    // Ends every session still in "start", "ongoing" or "pause" with its latest chunk time (or its start
    // time when it has no chunks); returns how many it ended.
    int64_t finalizeOrphans();

    // Tries of a write transaction before a busy failure is thrown.
    static constexpr int kTransactionTries = 4;
    static constexpr int64_t kRetryPauseMs = 200;

private:
    struct ConnectionClose {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct StatementFinalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionClose>;
    using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

    // Runs `body` on the queue and passes its result or its exception back to the caller.
    template <typename T>
    T onQueue(const std::function<T()>& body);

    void open();
    void makeFilesPrivate();
    void execute(const char* sql);
    Statement prepare(const char* sql, const std::vector<Value>& values);
    void run(const char* sql, const std::vector<Value>& values);
    int64_t scalarInt(const char* sql, const std::vector<Value>& values);
    LocalStoreError currentError(int code) const;
    template <typename T>
    T transaction(const std::function<T()>& body);

    std::string path_;
    Options options_;
    SerialQueue queue_;
    Connection handle_;
};

}  // namespace pill
