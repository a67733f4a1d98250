#pragma once
// Reads a local store the way a test checks it: through a read-only connection of its own, so what the
// recorder's connection holds back is not seen. Call from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pill::test {

// Each column as text (std::nullopt for NULL).
using StoreRow = std::vector<std::optional<std::string>>;

// The rows of `sql` with `textParameters` bound to ?1, ?2...; none when the store cannot be opened or the
// statement cannot be prepared (the caller's expectations then fail on the missing rows).
std::vector<StoreRow> readStoreRows(const std::filesystem::path& database, const std::string& sql,
                                    const std::vector<std::string>& textParameters = {});

// A session's row as the host reads it: its status, and whether its end time is set. An empty status when
// the store holds no such session.
struct StoredSession {
    std::string status;
    bool hasEndTime = false;
};
StoredSession storedSession(const std::filesystem::path& database, const std::string& localSessionId);

}  // namespace pill::test
