/*
 * Polls a pid file on a serial queue and reports when the process named there cannot be found.
 * Each check reads the file afresh, so a changed pid is picked up at the next tick, and a file
 * that yields no pid ends that check quietly.
 */
#include "Services/OwnerProcessMonitor.h"

#include <signal.h>
#include <unistd.h>

#include <limits>

#include "Platform/RegularFile.h"
#include "Services/HelperLog.h"

namespace pill {

namespace {

bool isSpaceOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// An empty sink is replaced by standard output, so check() can call log_ without testing it.
OwnerProcessMonitor::OwnerProcessMonitor(std::string ownerPidFilePath, Clock& clock, LogSink log)
    : ownerPidFilePath_(std::move(ownerPidFilePath)),
      log_(log ? std::move(log) : LogSink([](std::string_view line) { HelperLog::writeStdout(line); })),
      queue_("pill.owner-monitor", clock) {}

OwnerProcessMonitor::~OwnerProcessMonitor() { timer_.cancel(); }

void OwnerProcessMonitor::start() {
    timer_ = queue_.scheduleRepeating(0, kCheckIntervalMs, 100, [this] { check(); });
}

void OwnerProcessMonitor::stop() { timer_.cancel(); }

std::string OwnerProcessMonitor::defaultPath(const std::optional<std::string>& tmpdir) {
    // A relative or empty TMPDIR is ignored. "/var/tmp//" becomes "/var/tmp/" plus the file name,
    // and "/" gets no second slash.
    std::string folder = (tmpdir && !tmpdir->empty() && tmpdir->front() == '/') ? *tmpdir : std::string("/tmp");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder != "/") folder += '/';
    return folder + kFileName;
}

std::optional<pid_t> OwnerProcessMonitor::parseOwnerPid(std::string_view text) {
    while (!text.empty() && isSpaceOrLineEnd(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrLineEnd(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a magnitude: the negative range reaches one further than the positive.
    const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after every digit, so the value before each multiplication is at most 2147483648
        // and the 64-bit arithmetic cannot overflow, however long the text is.
        if (value > limit) return std::nullopt;
    }
    // kill() takes 0 and negative numbers as process groups or broadcasts, and pid 1 is the init
    // process, so none of them may pass as an owner. " +42\n" gives 42; "-7", "0" and "1" give
    // nothing.
    if (negative || value <= 1) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::optional<pid_t> OwnerProcessMonitor::readOwnerPid(const std::string& path) {
    // No links (another user could point a shared temporary name anywhere), no blocking (a FIFO), no
    // controlling terminal: see readRegularFile().
    const RegularFileRead file = readRegularFile(path, kMaxFileBytes);
    if (file.error != 0 || file.info.st_uid != geteuid()) return std::nullopt;
    return parseOwnerPid(file.text);
}

void OwnerProcessMonitor::check() {
    const auto pid = readOwnerPid(ownerPidFilePath_);
    if (!pid) return;
    // Signal 0 delivers nothing; success shows that the process exists.
    if (::kill(*pid, 0) == 0) return;
    log_("owner pid missing -> " + std::to_string(*pid) + ", terminating helper");
    if (onOwnerMissing) onOwnerMissing();
}

}  // namespace pill
