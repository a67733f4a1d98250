#pragma once
// Small reads of /proc about one process: its state and parent, its executable, and the application
// process a child of the same executable belongs to. Plain functions, any thread; each is a few system
// calls and never blocks.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pill {

struct ProcStatus {
    char state = '?';  // 'R', 'S', 'Z' (zombie), ...
    pid_t parentPid = 0;
    std::string command;  // the kernel's name of the process, at most 15 bytes
};

// From /proc/<pid>/stat (under `procRoot`); nothing when the process is gone or the file unreadable.
std::optional<ProcStatus> readProcStatus(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// The absolute path /proc/<pid>/exe links to, without a " (deleted)" mark; empty when unreadable (a
// process gone, a kernel thread, or another user's process).
std::string executablePathOf(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// Browsers and Electron applications capture from a utility child that runs the application's own
// executable: the top-most ancestor of `pid` that runs the same executable as `pid` (`pid` itself when its
// parent runs another one, or when its executable cannot be read).
pid_t topMostSameExecutableAncestor(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// Whether `pid` is a process here that runs the executable whose file name is `fileName` (a " (deleted)"
// mark ignored): by the file name of its executable, or, when that cannot be read (another user's
// process, a kernel thread, a process on its way out), by its command name or the file name of its first
// argument. False when no such process exists.
bool runsExecutableNamed(pid_t pid, std::string fileName, const std::filesystem::path& procRoot = "/proc");

}  // namespace pill
