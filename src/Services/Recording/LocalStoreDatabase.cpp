/*
 * Keeps session and chunk rows in SQLite through one connection that is opened, used and closed on
 * a serial queue. A public write hops onto the queue, opens a transaction, binds its values and
 * steps one statement; a failure travels back the same way and is rethrown to the caller. The
 * private helpers expect to be on the queue already and take no lock of their own, so new code
 * must reach them through onQueue and must not call a public method from inside a body.
 */
#include "Services/Recording/LocalStoreDatabase.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/PrivateFiles.h"
#include "Platform/UniqueFd.h"

namespace pill {

namespace {

// Read-write, create, serialised (full-mutex) connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// Run as one script on every open; each statement is IF NOT EXISTS, so an existing store keeps its tables,
// rows and any columns another user of the file added.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  local_session_id TEXT PRIMARY KEY,
  session_status TEXT NOT NULL CHECK (session_status IN ('created','start','ongoing','pause','ended')),
  start_time INTEGER NOT NULL,
  end_time INTEGER,
  workspace_id TEXT NOT NULL,
  user_oid TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'not_synced' CHECK (sync_status IN ('not_synced','syncing','synced'))
);
CREATE TABLE IF NOT EXISTS chunks (
  chunk_id TEXT PRIMARY KEY,
  local_session_id TEXT NOT NULL REFERENCES sessions(local_session_id),
  session_chunk_serial_number INTEGER NOT NULL,
  chunk_name TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'not_synced' CHECK (sync_status IN ('synced','not_synced')),
  chunk_time INTEGER NOT NULL,
  sync_time INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chunks_session_serial ON chunks(local_session_id, session_chunk_serial_number);
CREATE INDEX IF NOT EXISTS idx_sessions_sync ON sessions(sync_status);
CREATE TABLE IF NOT EXISTS session_sync_meta (
  local_session_id TEXT PRIMARY KEY,
  backend_session_id TEXT,
  create_payload TEXT NOT NULL,
  client_id TEXT NOT NULL,
  upload_url TEXT,
  storage_provider TEXT,
  expires_at TEXT,
  created_at TEXT,
  ended_synced_at INTEGER,
  last_error TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  pending_patch TEXT
);
)sql";

// SQLite evaluates the right-hand sides against the old row, so the CASE still sees the previous
// status although session_status is assigned first. A "created" row with start time 100 keeps 100
// when called with 250; an "ended" row takes 250. sync_status is not in the update list, so an
// existing row keeps its value.
constexpr const char* kInsertSession =
    "INSERT INTO sessions (local_session_id, session_status, start_time, end_time, workspace_id, user_oid, "
    "sync_status)\n"
    "VALUES (?, 'start', ?, NULL, ?, ?, 'not_synced')\n"
    "ON CONFLICT(local_session_id) DO UPDATE SET\n"
    "  session_status = 'start',\n"
    "  start_time = CASE WHEN sessions.session_status = 'created' THEN sessions.start_time ELSE "
    "excluded.start_time END,\n"
    "  end_time = NULL,\n"
    "  workspace_id = excluded.workspace_id, user_oid = excluded.user_oid";

// end_time is written on each call, so a null argument erases a stored end time.
constexpr const char* kUpdateSessionStatus =
    "UPDATE sessions SET session_status = ?, end_time = ? WHERE local_session_id = ?";

// MAX over no rows is NULL, which COALESCE turns into 0. An aggregate query without GROUP BY
// yields exactly one row, as scalarInt requires.
constexpr const char* kMaxChunkSerial =
    "SELECT COALESCE(MAX(session_chunk_serial_number), 0) FROM chunks WHERE local_session_id = ?";

// There is no conflict clause, so a repeated chunk_id also fails and the stored row stays
// unchanged.
constexpr const char* kInsertChunk =
    "INSERT INTO chunks (chunk_id, local_session_id, session_chunk_serial_number, chunk_name, sync_status, "
    "chunk_time, sync_time)\n"
    "VALUES (?, ?, ?, ?, 'not_synced', ?, NULL)";

// A session with chunks at 100 and 160 ends at 160; one started at 90 without chunks ends at 90.
// Rows in "created" or "ended" are not touched.
constexpr const char* kFinalizeOrphans =
    "UPDATE sessions SET session_status = 'ended',\n"
    "  end_time = COALESCE((SELECT MAX(c.chunk_time) FROM chunks c WHERE c.local_session_id = "
    "sessions.local_session_id), start_time)\n"
    "WHERE session_status IN ('start', 'ongoing', 'pause')";

void sleepOnThisThread(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// These strings must stay within the CHECK list of sessions.session_status, or the update fails.
// "created" is allowed by the schema but has no enumerator here.
std::string_view LocalStoreDatabase::rawValue(SessionStatus status) {
    switch (status) {
        case SessionStatus::start: return "start";
        case SessionStatus::ongoing: return "ongoing";
        case SessionStatus::pause: return "pause";
        case SessionStatus::ended: return "ended";
    }
    // Reached only by a value outside the enumerators.
    return "ended";
}

LocalStoreDatabase::LocalStoreDatabase(std::string path) : LocalStoreDatabase(std::move(path), Options{}) {}

LocalStoreDatabase::LocalStoreDatabase(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)), queue_("pill.localstore") {
    // Must be set before open() and any transaction, since calling an empty std::function throws.
    if (!options_.sleep) options_.sleep = sleepOnThisThread;
    onQueue<void>([this] { open(); });
}

LocalStoreDatabase::~LocalStoreDatabase() {
    // Closed on the store's queue, after any work still on it.
    queue_.sync([this] { handle_.reset(); });
}

// The exception is caught inside the queued block and rethrown only after sync returns, so none
// passes through the queue itself. The optional lets T be a type without a default constructor; it
// is filled whenever no failure was recorded.
template <typename T>
T LocalStoreDatabase::onQueue(const std::function<T()>& body) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        queue_.sync([&] {
            try {
                body();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        queue_.sync([&] {
            try {
                result = body();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

void LocalStoreDatabase::open() {
    const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) PrivateFiles::createFoldersOrThrow(parent);
    makeFilesPrivate();

    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(path_.c_str(), &raw, kOpenFlags, nullptr);
    // Takes ownership before the result is checked, because SQLite can hand back a handle even
    // when opening fails. The handle is null if SQLite could not allocate it, hence the fixed
    // message below.
    Connection connection(raw);
    if (result != SQLITE_OK) {
        std::string message = connection ? sqlite3_errmsg(connection.get()) : "unable to open database";
        throw LocalStoreError(result, std::move(message));  // the half-open connection closes on the way out
    }
    handle_ = std::move(connection);
    sqlite3_busy_timeout(handle_.get(), options_.busyTimeoutMs);
    try {
        execute("PRAGMA journal_mode=WAL");
        execute("PRAGMA synchronous=NORMAL");
        // Enforcement is a setting of the connection and is not stored in the file. Without it,
        // insertChunk would accept a chunk whose session has no row.
        execute("PRAGMA foreign_keys=ON");
        execute(kSchema);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the connection is closed
        // here, while still on the queue.
        handle_.reset();
        throw;
    }
}

void LocalStoreDatabase::makeFilesPrivate() {
    // SQLite would create the database 0644 less the umask, and it gives its journal, WAL and shared-memory files
    // the database file's mode: making the file 0600 before SQLite opens it makes them all 0600.
    // A file that cannot be made here (a folder in its place, say) is left to SQLite to report.
    const bool existed = ::access(path_.c_str(), F_OK) == 0;
    UniqueFd fd(PrivateFiles::openFile(path_, O_RDWR | O_CREAT));
    if (!fd) return;
    // Closed before SQLite opens the path: on POSIX systems, closing any descriptor of a file
    // drops the locks the process holds on it.
    fd.close();
    // existed was read before openFile, whose O_CREAT makes the file. Only a new file adds a
    // folder entry, so only then is the folder synced; a bare file name means the current folder.
    if (!existed) {
        const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
        PrivateFiles::syncFolder(parent.empty() ? std::filesystem::path(".") : parent);
    }
    // Those of an earlier run, made before the files were private, follow the database.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) PrivateFiles::restrictFile(path_ + suffix);
}

// Runs every statement in sql, which the schema script needs, and ignores any rows. The error text
// belongs to SQLite, so it is copied before being freed.
void LocalStoreDatabase::execute(const char* sql) {
    char* error = nullptr;
    const int result = sqlite3_exec(handle_.get(), sql, nullptr, nullptr, &error);
    if (result != SQLITE_OK) {
        std::string message = error ? error : "unknown";
        sqlite3_free(error);
        throw LocalStoreError(result, std::move(message));
    }
    sqlite3_free(error);
}

// Compiles only the first statement in sql, unlike execute. Values bind by position, starting at
// 1, so their order must match the question marks.
LocalStoreDatabase::Statement LocalStoreDatabase::prepare(const char* sql, const std::vector<Value>& values) {
    sqlite3_stmt* raw = nullptr;
    const int result = sqlite3_prepare_v2(handle_.get(), sql, -1, &raw, nullptr);
    Statement statement(raw);
    if (result != SQLITE_OK) throw currentError(result);
    int index = 1;
    for (const Value& value : values) {
        switch (value.kind) {
            case Value::Kind::text:
                // SQLITE_TRANSIENT makes SQLite copy the text, so the statement may outlive
                // values. The explicit length keeps embedded zero bytes, and an empty string binds
                // as empty text, not NULL.
                sqlite3_bind_text64(statement.get(), index, value.text.data(), value.text.size(), SQLITE_TRANSIENT,
                                    SQLITE_UTF8);
                break;
            case Value::Kind::integer: sqlite3_bind_int64(statement.get(), index, value.integer); break;
            case Value::Kind::null: sqlite3_bind_null(statement.get(), index); break;
        }
        ++index;
    }
    return statement;
}

// Steps once and ignores a returned row. The statement is finalised on return, so it is no longer
// open when transaction() commits.
void LocalStoreDatabase::run(const char* sql, const std::vector<Value>& values) {
    Statement statement = prepare(sql, values);
    const int result = sqlite3_step(statement.get());
    if (result != SQLITE_DONE && result != SQLITE_ROW) throw currentError(result);
}

// A result without a row is thrown as an error, so sql must be a query that always yields one.
int64_t LocalStoreDatabase::scalarInt(const char* sql, const std::vector<Value>& values) {
    Statement statement = prepare(sql, values);
    const int result = sqlite3_step(statement.get());
    if (result != SQLITE_ROW) throw currentError(result);
    return sqlite3_column_int64(statement.get(), 0);
}

LocalStoreError LocalStoreDatabase::currentError(int code) const {
    return LocalStoreError(code, sqlite3_errmsg(handle_.get()));
}

// BEGIN IMMEDIATE takes the write lock up front, so contention normally shows before body has done
// any work. Tries 0 to 2 may be repeated and try 3 throws, which gives at most three pauses, 600
// ms in all, on top of SQLite's own busy wait in each try. The queue is blocked throughout. body
// can run more than once, so it must have no effects outside the database.
template <typename T>
T LocalStoreDatabase::transaction(const std::function<T()>& body) {
    for (int attempt = 0;; ++attempt) {
        const bool mayRetry = attempt < kTransactionTries - 1;
        try {
            execute("BEGIN IMMEDIATE");
        } catch (const LocalStoreError& e) {
            // Nothing to roll back: the transaction never began.
            if (e.isBusy() && mayRetry) {
                options_.sleep(kRetryPauseMs);
                continue;
            }
            throw;
        }
        // COMMIT sits inside the try, so a busy commit is rolled back too and body runs again from
        // the start.
        try {
            if constexpr (std::is_void_v<T>) {
                body();
                execute("COMMIT");
                return;
            } else {
                T result = body();
                execute("COMMIT");
                return result;
            }
        } catch (const LocalStoreError& e) {
            // Called directly instead of through execute(), so a failing ROLLBACK, for instance
            // when SQLite has already rolled back, cannot replace the original error.
            sqlite3_exec(handle_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            if (e.isBusy() && mayRetry) {
                options_.sleep(kRetryPauseMs);
                continue;
            }
            throw;
        } catch (...) {
            // Other exceptions are not retried, but the transaction must still end, or the next
            // BEGIN on this connection would fail.
            sqlite3_exec(handle_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void LocalStoreDatabase::insertSession(const std::string& localSessionId, const std::string& workspaceId,
                                       const std::string& userOid, int64_t startTime) {
    onQueue<void>([&] {
        transaction<void>([&] { run(kInsertSession, {localSessionId, startTime, workspaceId, userOid}); });
    });
}

void LocalStoreDatabase::updateSessionStatus(const std::string& localSessionId, SessionStatus status,
                                             std::optional<int64_t> endTime) {
    onQueue<void>([&] {
        transaction<void>([&] {
            const Value end = endTime ? Value(*endTime) : Value();
            run(kUpdateSessionStatus, {std::string(rawValue(status)), end, localSessionId});
        });
    });
}

// A single SELECT is consistent by itself, so it runs without a transaction; a busy failure is
// therefore thrown without a retry.
int64_t LocalStoreDatabase::maxChunkSerial(const std::string& localSessionId) {
    return onQueue<int64_t>([&] { return scalarInt(kMaxChunkSerial, {localSessionId}); });
}

void LocalStoreDatabase::insertChunk(const std::string& chunkId, const std::string& localSessionId, int64_t serial,
                                     const std::string& chunkName, int64_t chunkTime) {
    onQueue<void>([&] {
        transaction<void>([&] { run(kInsertChunk, {chunkId, localSessionId, serial, chunkName, chunkTime}); });
    });
}

int64_t LocalStoreDatabase::finalizeOrphans() {
    return onQueue<int64_t>([&] {
        return transaction<int64_t>([&] {
            run(kFinalizeOrphans, {});
            // Counts the rows changed by the latest completed write on this connection, so it must
            // be read before any other write. After a retry it reflects only the last try.
            return static_cast<int64_t>(sqlite3_changes64(handle_.get()));
        });
    });
}

}  // namespace pill
