/*
 * Runs one query on a fresh read-only SQLite connection and copies the rows out as text, so
 * nothing returned depends on the closed database. The session lookup is built on it and takes the
 * first matching row.
 */
#include "support/StoreRows.h"

#include <sqlite3.h>

namespace pill::test {

std::vector<StoreRow> readStoreRows(const std::filesystem::path& database, const std::string& sql,
                                    const std::vector<std::string>& textParameters) {
    std::vector<StoreRow> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it still has to be closed.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        for (size_t i = 0; i < textParameters.size(); ++i) {
            // SQLite numbers parameters from 1, so index 0 binds to ?1.
            sqlite3_bind_text(st, static_cast<int>(i + 1), textParameters[i].c_str(), -1, SQLITE_TRANSIENT);
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            StoreRow row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* text = sqlite3_column_text(st, c);
                row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
            }
            out.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

StoredSession storedSession(const std::filesystem::path& database, const std::string& localSessionId) {
    const auto rows = readStoreRows(
        database, "SELECT session_status, end_time IS NOT NULL FROM sessions WHERE local_session_id = ?",
        {localSessionId});
    if (rows.empty()) return {};
    // IS NOT NULL yields 1 or 0, read here as text. A NULL status becomes empty, like a missing
    // session.
    return {rows[0][0].value_or(""), rows[0][1] == "1"};
}

}  // namespace pill::test
