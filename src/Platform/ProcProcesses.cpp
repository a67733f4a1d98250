#include "Platform/ProcProcesses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Platform/UniqueFd.h"

namespace pill {

namespace {

std::filesystem::path procEntry(const std::filesystem::path& procRoot, pid_t pid, const char* name) {
    return procRoot / std::to_string(pid) / name;
}

// A file replaced after the process started (an upgrade) reads with this mark.
void dropDeletedMark(std::string& path) {
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first argument the process was started with; empty for a kernel thread or when unreadable.
std::string firstArgumentOf(pid_t pid, const std::filesystem::path& procRoot) {
    UniqueFd fd(::open(procEntry(procRoot, pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    return std::string(buffer, ::strnlen(buffer, static_cast<size_t>(n)));
}

}  // namespace

std::optional<ProcStatus> readProcStatus(pid_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    UniqueFd fd(::open(procEntry(procRoot, pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[1024];
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so read after the last ')'.
    std::string_view text(buffer, static_cast<size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 > text.size()) return std::nullopt;
    ProcStatus status;
    const auto open = text.find('(');
    if (open != std::string_view::npos && open < close) status.command = std::string(text.substr(open + 1, close - open - 1));
    status.state = text[close + 2];
    char* end = nullptr;
    const long parent = std::strtol(buffer + close + 4, &end, 10);
    if (end == buffer + close + 4) return std::nullopt;
    status.parentPid = static_cast<pid_t>(parent);
    return status;
}

std::string executablePathOf(pid_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::readlink(procEntry(procRoot, pid, "exe").c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    std::string path(buffer, static_cast<size_t>(n));
    dropDeletedMark(path);
    return path;
}

pid_t topMostSameExecutableAncestor(pid_t pid, const std::filesystem::path& procRoot) {
    const std::string executable = executablePathOf(pid, procRoot);
    if (executable.empty()) return pid;
    pid_t top = pid;
    // A process tree is shallow; the bound only guards against a /proc that changes under our feet.
    for (int depth = 0; depth < 64; ++depth) {
        const auto status = readProcStatus(top, procRoot);
        if (!status || status->parentPid <= 1) break;
        if (executablePathOf(status->parentPid, procRoot) != executable) break;
        top = status->parentPid;
    }
    return top;
}

bool runsExecutableNamed(pid_t pid, std::string fileName, const std::filesystem::path& procRoot) {
    const auto status = readProcStatus(pid, procRoot);
    if (!status) return false;
    dropDeletedMark(fileName);
    if (fileName.empty()) return false;
    const std::string executable = executablePathOf(pid, procRoot);
    if (!executable.empty()) return fileNameOf(executable) == fileName;
    // The kernel keeps the first 15 bytes of the name the process was started by.
    static constexpr size_t kCommandLength = 15;
    if (!status->command.empty() && status->command == fileName.substr(0, kCommandLength)) return true;
    const std::string first = firstArgumentOf(pid, procRoot);
    return !first.empty() && fileNameOf(first) == fileName;
}

}  // namespace pill
