#include "Platform/JsonFileUserDefaults.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FullWrite.h"
#include "Platform/LogLineWrite.h"
#include "Platform/RegularFile.h"
#include "Platform/UniqueFd.h"
#include "Platform/UserDirectories.h"

namespace pill {

namespace {

// The platform layer sits below the services' log helper; its few lines go out the same way.
void logLine(const std::string& message) {
    writeLogLine(STDERR_FILENO, "[MacHelper] user defaults: " + message + "\n");
}

std::string errorText(int error) { return std::strerror(error); }

// Errors after which the file may well be fine: try again later rather than judge the file.
bool isTransient(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN || error == EINTR;
}

// Far beyond any settings file; a larger one is not read into memory.
constexpr int64_t kMaxFileBytes = int64_t{16} << 20;
// Far beyond any setting's nesting. The parser goes any depth without recursing, but copying and saving a
// value recurse once per level, and a file nested deep enough would overflow the stack on every write.
constexpr int kMaxDepth = 64;

// The document, or null when it is not JSON or nests deeper than kMaxDepth.
nlohmann::json parseShallow(const std::string& text) {
    bool tooDeep = false;
    auto watchDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // `depth` is the number of enclosing containers of the one that starts.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            tooDeep = true;
        }
        return !tooDeep;  // nothing more is kept once it is too deep
    };
    nlohmann::json parsed = nlohmann::json::parse(text, watchDepth, /*allow_exceptions=*/false);
    return tooDeep ? nlohmann::json() : parsed;
}

void lockExclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

}  // namespace

JsonFileUserDefaults::FileIdentity JsonFileUserDefaults::identityOf(const struct stat& st) {
    return FileIdentity{true, uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                        int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    std::lock_guard<std::mutex> g(mutex_);
    refreshLocked(-1);
}

std::filesystem::path JsonFileUserDefaults::standardPath(const std::string& configHome) {
    return std::filesystem::path(configHome) / "plovin-pill" / "user-defaults.json";
}

JsonFileUserDefaults& JsonFileUserDefaults::standard() {
    // Never destroyed, so that code running during static destruction may still use it.
    static auto* store = new JsonFileUserDefaults(standardPath(UserDirectories::fromEnvironment().configHome));
    return *store;
}

UserDefaults& UserDefaults::standard() { return JsonFileUserDefaults::standard(); }

std::optional<nlohmann::json> JsonFileUserDefaults::value(const std::string& key) const {
    std::lock_guard<std::mutex> g(mutex_);
    refreshLocked(-1);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void JsonFileUserDefaults::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> g(mutex_);
    applyLocked(key, &value);
}

void JsonFileUserDefaults::remove(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    applyLocked(key, nullptr);
}

JsonFileUserDefaults::ReadOutcome JsonFileUserDefaults::refreshLocked(int folderFd) const {
    // A few rounds at most: another writer may replace the file between our look and our read.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        FileIdentity current;
        if (::stat(file_.c_str(), &st) != 0) {
            if (errno != ENOENT) return ReadOutcome::unknown;
        } else {
            current = identityOf(st);
        }
        if (seen_ && *seen_ == current) return ReadOutcome::upToDate;
        if (!current.exists) {
            // Never written yet, or deleted by the user: empty.
            values_ = nlohmann::json::object();
            seen_ = current;
            return ReadOutcome::loaded;
        }
        if (unusable_ && *unusable_ == current) return ReadOutcome::unknown;

        // Without O_NONBLOCK, the open of a FIFO would wait for a writer, forever.
        UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        std::string text;
        bool bad = false;
        struct stat opened {};
        if (!fd) {
            if (errno == ENOENT) continue;
            if (isTransient(errno)) return ReadOutcome::unknown;
            bad = true;
        } else if (::fstat(fd.get(), &opened) != 0) {
            return ReadOutcome::unknown;
        } else if (!(identityOf(opened) == current)) {
            continue;  // replaced between the look and the open
        } else if (!S_ISREG(opened.st_mode) || opened.st_size > kMaxFileBytes) {
            bad = true;
        } else if (!readUpTo(fd.get(), text, static_cast<size_t>(kMaxFileBytes))) {
            if (isTransient(errno)) return ReadOutcome::unknown;
            bad = true;
        } else {
            if (::fstat(fd.get(), &opened) != 0) return ReadOutcome::unknown;
            if (!(identityOf(opened) == current)) continue;  // changed while it was read
            nlohmann::json parsed = parseShallow(text);
            if (parsed.is_object()) {
                values_ = std::move(parsed);
                seen_ = current;
                return ReadOutcome::loaded;
            }
            bad = true;
        }
        if (bad) {
            if (!moveAsideLocked(current, folderFd)) continue;
            return seen_ ? ReadOutcome::loaded : ReadOutcome::unknown;
        }
    }
    return ReadOutcome::unknown;
}

bool JsonFileUserDefaults::moveAsideLocked(const FileIdentity& bad, int folderFd) const {
    // Under the folder lock, so that a file another writer has just put in place is never the one moved.
    UniqueFd ownFolder(folderFd < 0 ? ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (ownFolder) {
        lockExclusive(ownFolder.get());
        folderFd = ownFolder.get();
    }
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0 || !(identityOf(st) == bad)) {
        return false;  // gone or changed meanwhile: look again
    }
    values_ = nlohmann::json::object();
    const std::string base = file_.string() + ".corrupt-" + std::to_string(std::time(nullptr));
    int error = 0;
    for (int n = 0; n < 100; ++n) {
        std::string target = n == 0 ? base : base + "-" + std::to_string(n);
        int moved = ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system without no-replace renames: check, then rename.
            struct stat taken {};
            if (::lstat(target.c_str(), &taken) == 0) {
                errno = EEXIST;
            } else {
                moved = ::rename(file_.c_str(), target.c_str());
            }
        }
        if (moved == 0) {
            if (folderFd >= 0) ::fsync(folderFd);
            logLine("unreadable file " + file_.string() + " moved aside to " + target);
            seen_ = FileIdentity{};
            unusable_.reset();
            return true;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    logLine("unreadable file " + file_.string() + " could not be moved aside (" + errorText(error) +
            "); settings are kept in memory only");
    seen_.reset();
    unusable_ = bad;
    return true;
}

void JsonFileUserDefaults::applyLocked(const std::string& key, const nlohmann::json* value) {
    auto change = [&](nlohmann::json& object) {
        if (value) {
            object[key] = *value;
        } else {
            object.erase(key);
        }
    };

    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    UniqueFd folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        logLine("could not save " + file_.string() + ": " + errorText(errno));
        refreshLocked(-1);
        change(values_);
        return;
    }
    lockExclusive(folder.get());
    if (refreshLocked(folder.get()) == ReadOutcome::unknown || !seen_) {
        change(values_);
        logLine("could not save " + file_.string() + ": the file on disk could not be read");
        return;
    }
    nlohmann::json next = values_;
    change(next);
    writeFileLocked(next, folder.get());
    values_ = std::move(next);
}

bool JsonFileUserDefaults::writeFileLocked(const nlohmann::json& object, int folderFd) {
    // Invalid UTF-8 in a string is written as U+FFFD rather than failing the whole file.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string temp = file_.string() + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        logLine("could not save " + file_.string() + ": " + errorText(errno));
        return false;
    }
    auto fail = [&](int error) {
        fd.close();
        ::unlink(temp.c_str());
        logLine("could not save " + file_.string() + ": " + errorText(error));
        return false;
    };
    if (int error = writeFully(fd.get(), text.data(), text.size())) return fail(error);
    if (::fsync(fd.get()) != 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (::rename(temp.c_str(), file_.c_str()) != 0) return fail(errno);
    ::fsync(folderFd);
    seen_ = identityOf(st);
    return true;
}

}  // namespace pill
