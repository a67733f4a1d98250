#include "Platform/ProcProcesses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "Platform/UniqueFd.h"

namespace pill {

namespace {

std::filesystem::path procEntry(const std::filesystem::path& procRoot, pid_t pid, const char* name) {
    return procRoot / std::to_string(pid) / name;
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
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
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

}  // namespace pill
