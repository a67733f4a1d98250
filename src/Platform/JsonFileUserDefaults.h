#pragma once
// The user-defaults store kept as one JSON object in a file, by default
// $XDG_CONFIG_HOME/plovin-pill/user-defaults.json.
//
// Values keep their JSON type. A read serves the cached object, first re-reading the file when it was
// replaced since it was last seen (another instance or process wrote it), so a second store on the same
// file sees what the first wrote. A write re-reads the file under an exclusive lock on its folder, applies
// the one change, writes the whole object to a temporary file in the same folder, fsyncs it, renames it
// over the file and fsyncs the folder: a reader sees the old or the new file, never a part of one, and
// writers (threads, instances, processes) do not lose each other's keys.
//
// A file that cannot be read or does not hold a JSON object, and one that is not a regular file, is larger
// than 16 MiB or nests deeper than 64 levels, is treated as empty and renamed aside to
// "<file>.corrupt-<epoch seconds>" (with "-<n>" added when that name is taken); it is never overwritten.
// While the file's state is unknown (a transient error, or a bad file that could not be moved aside) writes
// change only the cached object. A failed write keeps the old file, changes the cached object and logs one
// line on standard error. Non-finite numbers have no JSON form: they are saved as null.
//
// Thread-safe: any thread may read or write; one mutex serialises the instance.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "Platform/UserDefaults.h"

namespace pill {

class JsonFileUserDefaults final : public UserDefaults {
public:
    explicit JsonFileUserDefaults(std::filesystem::path file);

    // The process's store, over standardPath() of the process environment; created on first use.
    static JsonFileUserDefaults& standard();
    // <configHome>/plovin-pill/user-defaults.json
    static std::filesystem::path standardPath(const std::string& configHome);

    std::optional<nlohmann::json> value(const std::string& key) const override;
    void set(const std::string& key, const nlohmann::json& value) override;
    void remove(const std::string& key) override;

    const std::filesystem::path& path() const { return file_; }

private:
    // What identifies one version of the file: a write always renames a new inode into place.
    struct FileIdentity {
        bool exists = false;
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedNs = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    enum class ReadOutcome { upToDate, loaded, unknown };
    static FileIdentity identityOf(const struct stat& st);

    // Brings values_ up to the file on disk; `folderFd` >= 0 when the caller holds the folder lock.
    ReadOutcome refreshLocked(int folderFd) const;
    // Renames the bad file aside and empties values_; false when the file changed meanwhile.
    bool moveAsideLocked(const FileIdentity& bad, int folderFd) const;
    void applyLocked(const std::string& key, const nlohmann::json* value);
    bool writeFileLocked(const nlohmann::json& object, int folderFd);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json values_ = nlohmann::json::object();
    // The version of the file values_ was read from or written as; nothing while that is unknown.
    mutable std::optional<FileIdentity> seen_;
    // A bad file that could not be moved aside: not read again until it changes.
    mutable std::optional<FileIdentity> unusable_;
};

}  // namespace pill
