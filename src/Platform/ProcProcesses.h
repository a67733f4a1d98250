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

}  // namespace pill
