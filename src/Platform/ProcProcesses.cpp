#include "Platform/ProcProcesses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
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

// What one read of the entry `name` of the process puts in `buffer` (the kernel hands a small entry over
// whole), followed there by a NUL; empty when the process is gone or the entry unreadable.
std::string_view readProcEntry(pid_t pid, const char* name, const std::filesystem::path& procRoot,
                               std::span<char> buffer) {
    UniqueFd fd(::open(procEntry(procRoot, pid, name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer.data(), buffer.size() - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    buffer[static_cast<size_t>(n)] = '\0';
    return {buffer.data(), static_cast<size_t>(n)};
}

// The first argument the process was started with; empty for a kernel thread or when unreadable.
std::string firstArgumentOf(pid_t pid, const std::filesystem::path& procRoot) {
    char buffer[4096];
    const std::string_view arguments = readProcEntry(pid, "cmdline", procRoot, buffer);
    return std::string(arguments.substr(0, arguments.find('\0')));
}

}  // namespace

std::optional<ProcStatus> readProcStatus(pid_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    char buffer[1024];
    const std::string_view text = readProcEntry(pid, "stat", procRoot, buffer);
    if (text.empty()) return std::nullopt;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 > text.size()) return std::nullopt;
    ProcStatus status;
    const auto open = text.find('(');
    if (open != std::string_view::npos && open < close) status.command = std::string(text.substr(open + 1, close - open - 1));
    status.state = text[close + 2];
    char* end = nullptr;
    const char* parentText = text.data() + close + 4;  // the entry is followed by a NUL
    const long parent = std::strtol(parentText, &end, 10);
    if (end == parentText) return std::nullopt;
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
    if (!executable.empty()) return std::filesystem::path(executable).filename() == fileName;
    // The kernel keeps the first 15 bytes of the name the process was started by.
    static constexpr size_t kCommandLength = 15;
    if (!status->command.empty() && status->command == fileName.substr(0, kCommandLength)) return true;
    const std::string first = firstArgumentOf(pid, procRoot);
    return !first.empty() && std::filesystem::path(first).filename() == fileName;
}

}  // namespace pill
