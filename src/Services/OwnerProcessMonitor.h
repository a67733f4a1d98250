#pragma once
// Watches the process that owns the helper (the host): every 2 s it reads the owner pid file the host
// writes and, when the process it names no longer exists, logs it and calls onOwnerMissing.
//
// A missing, unreadable or malformed pid file means there is no owner to watch, so the helper also runs
// without a host. The file lives in a shared temporary folder: it is opened without following links and
// without blocking, only a regular file owned by our user counts, and at most 32 bytes are read, so a
// FIFO, a link to a device or a huge file can neither hang nor exhaust the monitor.
//
// Thread contract: start() and stop() from the owner's thread (the main loop); every check and
// onOwnerMissing run on the monitor's own serial queue. onOwnerMissing must not block; it is called again
// at every check while the owner stays missing.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.h"
#include "Platform/SerialQueue.h"

namespace pill {

class OwnerProcessMonitor {
public:
    using LogSink = std::function<void(std::string_view)>;

    // `log` receives each line without the "[MacHelper] " prefix (default: standard output).
    explicit OwnerProcessMonitor(std::string ownerPidFilePath, Clock& clock = Clock::system(), LogSink log = {});
    ~OwnerProcessMonitor();
    OwnerProcessMonitor(const OwnerProcessMonitor&) = delete;
    OwnerProcessMonitor& operator=(const OwnerProcessMonitor&) = delete;

    // Set before start().
    std::function<void()> onOwnerMissing;

    // First check at once, then every 2 s.
    void start();
    void stop();

    const std::string& ownerPidFilePath() const { return ownerPidFilePath_; }
    SerialQueue& queue() { return queue_; }

    // The owner's pid, or nothing when the file names no owner (see the class comment).
    static std::optional<pid_t> readOwnerPid(const std::string& path);
    // The file's text as a pid: optional sign, decimal digits, white space and line ends around it, a
    // 32-bit value above 1.
    static std::optional<pid_t> parseOwnerPid(std::string_view text);
    // Where the host writes the file: "plovin-pill-owner.pendrik.pid" in $TMPDIR (an absolute path), else
    // in /tmp.
    static std::string defaultPath(const std::optional<std::string>& tmpdir);

    static constexpr int64_t kCheckIntervalMs = 2000;
    static constexpr size_t kMaxFileBytes = 32;
    static constexpr const char* kFileName = "plovin-pill-owner.pendrik.pid";

private:
    void check();

    std::string ownerPidFilePath_;
    LogSink log_;
    QueueTimer timer_;
    // Last, so that it is destroyed first: its thread ends before the members a check uses go.
    SerialQueue queue_;
};

}  // namespace pill
