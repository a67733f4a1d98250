/*
 * Checks a monitor that reads a pid from a file and reports when the process it names is gone. The
 * tests follow the data in order: parsing the text, choosing the path, reading the file, and last
 * the repeated checks driven by a manual clock. Reading is tried against real files, links,
 * folders and FIFOs in a temporary folder, and liveness against real processes. Text or a file
 * that does not qualify means no owner, which the monitor passes over in silence; only a valid pid
 * without a process is reported.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "Services/OwnerProcessMonitor.h"
#include "support/MonitorFakes.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;

namespace {

// A process id that named a process a moment ago and no longer does (exited and reaped).
pid_t deadPid() {
    const pid_t child = fork();
    // _exit ends the child at once, without running the exit handlers or flushing the output
    // buffers it inherited from the test program.
    if (child == 0) _exit(0);
    // Reaping is what frees the pid. Until then the exited child remains as a zombie, and its pid
    // still names a process.
    waitpid(child, nullptr, 0);
    return child;
}

// Truncates first, so a shorter text leaves nothing of a longer one behind, and binary mode writes
// the bytes as given.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

TEST(OwnerPidText, OnlyADecimal32BitValueAboveOneNamesAnOwner) {
    struct Case {
        std::string text;
        std::optional<pid_t> pid;
    };
    // White space is dropped at both ends but not inside, and one sign may precede the digits. The
    // rows at the edges: 2 is the lowest owner and 2147483647, or 2^31 - 1, the highest; one more
    // is refused rather than wrapped to a negative number. The last row passes its length
    // explicitly, because a plain literal would end at the zero byte and read as a valid "12".
    const std::vector<Case> cases = {
        {"1234", 1234},
        {" \t1234\r\n\n", 1234},
        {"+123", 123},
        {"2", 2},
        {"2147483647", 2147483647},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {"1", std::nullopt},
        {"0", std::nullopt},
        {"-0", std::nullopt},
        {"-5", std::nullopt},
        {"-2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++5", std::nullopt},
        {"12 34", std::nullopt},
        {"12abc", std::nullopt},
        {"0x1f", std::nullopt},
        {"pendrik", std::nullopt},
        {"\xc3\xa9", std::nullopt},
        {std::string("12\0", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(OwnerProcessMonitor::parseOwnerPid(c.text), c.pid);
    }
}

// The folder is taken only from an absolute path; unset, empty and relative values all fall back
// to /tmp. A trailing slash is not doubled, so both spellings of a folder lead to the same file.
TEST(OwnerPidFile, TheFolderFollowsTmpdir) {
    EXPECT_EQ(OwnerProcessMonitor::defaultPath(std::nullopt), "/tmp/plovin-pill-owner.pendrik.pid");
    EXPECT_EQ(OwnerProcessMonitor::defaultPath(std::string()), "/tmp/plovin-pill-owner.pendrik.pid");
    EXPECT_EQ(OwnerProcessMonitor::defaultPath(std::string("relative/dir")), "/tmp/plovin-pill-owner.pendrik.pid");
    EXPECT_EQ(OwnerProcessMonitor::defaultPath(std::string("/run/user/1000/")), "/run/user/1000/plovin-pill-owner.pendrik.pid");
    EXPECT_EQ(OwnerProcessMonitor::defaultPath(std::string("/var/tmp")), "/var/tmp/plovin-pill-owner.pendrik.pid");
}

// Whatever lies at the path, reading it neither hangs, nor reads more than a few bytes, nor follows a
// link: anything but a small regular file of our own is no owner.
TEST(OwnerPidFile, OnlyASmallRegularFileOfOurOwnNamesAnOwner) {
    test::TempDir dir;
    const auto path = dir / "owner.pid";
    // The target of the link row holds a usable pid, so getting no owner there shows that the link
    // itself is refused and not its content.
    writeFile(dir / "valid.pid", "4321\n");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<pid_t> pid;
    };
    // The bound is 32 bytes: "4321" with 28 spaces fits and parses, while 29 spaces make 33 bytes
    // and mean no owner, although trimming would give the same pid. Size is thus judged before
    // content.
    const std::vector<Case> cases = {
        {"missing", [] {}, std::nullopt},
        {"empty", [&] { writeFile(path, ""); }, std::nullopt},
        {"garbage", [&] { writeFile(path, "\x01\x02 owner?\n"); }, std::nullopt},
        {"a sign", [&] { writeFile(path, "+123"); }, 123},
        {"overflow", [&] { writeFile(path, "2147483648\n"); }, std::nullopt},
        {"a pid and a line end", [&] { writeFile(path, "4321\n"); }, 4321},
        {"a pid padded to the bound", [&] { writeFile(path, "4321" + std::string(28, ' ')); }, 4321},
        {"one byte over the bound", [&] { writeFile(path, "4321" + std::string(29, ' ')); }, std::nullopt},
        {"a 1 GB sparse file", [&] {
             // The file begins with a usable pid and is then extended to 2^30 bytes without
             // writing them, so the row costs little disk space and fails on size alone.
             writeFile(path, "4321\n");
             std::filesystem::resize_file(path, 1ull << 30);
         }, std::nullopt},
        {"a link to a valid file", [&] { std::filesystem::create_symlink(dir / "valid.pid", path); }, std::nullopt},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, std::nullopt},
        {"a folder", [&] { std::filesystem::create_directory(path); }, std::nullopt},
        {"a FIFO without a writer", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row may have left a file, link, folder or FIFO here, and each row needs a
        // free path. A link is removed without touching its target, so valid.pid survives.
        std::filesystem::remove_all(path);
        c.make();
        // Run aside, so that a read that blocks fails the case instead of hanging the test.
        auto read = std::async(std::launch::async, [&] { return OwnerProcessMonitor::readOwnerPid(path.string()); });
        if (read.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the read blocked";
            // Unblock it: a writer for a FIFO.
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            read.wait();
            if (fd >= 0) ::close(fd);
            continue;
        }
        EXPECT_EQ(read.get(), c.pid);
    }
}

TEST(OwnerPidFile, AFileOfAnotherUserIsNoOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    test::TempDir dir;
    const auto path = dir / "owner.pid";
    // The content is valid, so only the ownership can make the result empty.
    writeFile(path, "4321\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(OwnerProcessMonitor::readOwnerPid(path.string()), std::nullopt);
}

// The temporary folder, clock, mutex and counters are declared before monitor and so outlive it.
// SetUp() writes no pid file; each test decides whether one exists before the first check.
class OwnerProcessMonitorTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ManualClock clock;
    std::mutex mutex;
    std::vector<std::string> lines;
    int missing = 0;
    std::unique_ptr<OwnerProcessMonitor> monitor;

    void SetUp() override {
        monitor = std::make_unique<OwnerProcessMonitor>((dir / "owner.pid").string(), clock, [this](std::string_view l) {
            std::lock_guard<std::mutex> g(mutex);
            lines.emplace_back(l);
        });
        monitor->onOwnerMissing = [this] {
            std::lock_guard<std::mutex> g(mutex);
            ++missing;
        };
    }
    void start() { startAndWait(*monitor); }
    void advance(int64_t ms) { advanceAndWait(clock, *monitor, ms); }
    // Lines logged and calls of onOwnerMissing, read under one lock so that the pair belongs
    // together.
    std::pair<size_t, int> seen() {
        std::lock_guard<std::mutex> g(mutex);
        return {lines.size(), missing};
    }
};

// The first check comes with start(), the next exactly 2000 ms later: 1999 ms bring nothing and
// one more brings the second report. Reports repeat while the pid stays dead, so a handler must
// cope with several calls. After stop(), 10000 ms add none.
TEST_F(OwnerProcessMonitorTest, ADeadOwnerIsReportedAtTheFirstCheckAndAtEveryCheckAfter) {
    const pid_t dead = deadPid();
    writeFile(dir / "owner.pid", std::to_string(dead) + "\n");
    start();
    ASSERT_EQ(seen(), std::make_pair(size_t(1), 1));
    EXPECT_EQ(lines[0], "owner pid missing -> " + std::to_string(dead) + ", terminating helper");
    advance(1999);
    EXPECT_EQ(seen(), std::make_pair(size_t(1), 1));
    advance(1);
    EXPECT_EQ(seen(), std::make_pair(size_t(2), 2));
    monitor->stop();
    advance(10000);
    EXPECT_EQ(seen(), std::make_pair(size_t(2), 2));
}

// The file is read anew at each check. It is absent at 0 and 2000 ms and names this live process
// at 4000 and 6000, all in silence; the dead pid is reported at 8000. With the file removed, the
// check at 10000 adds nothing, since the earlier pid is not remembered.
TEST_F(OwnerProcessMonitorTest, ALiveOwnerOrNoFileIsWatchedSilentlyAndALaterFileCountsFromTheNextCheck) {
    start();
    advance(2000);
    writeFile(dir / "owner.pid", std::to_string(getpid()) + "\n");
    advance(2000);
    advance(2000);
    EXPECT_EQ(seen(), std::make_pair(size_t(0), 0));
    const pid_t dead = deadPid();
    writeFile(dir / "owner.pid", std::to_string(dead));
    advance(2000);
    EXPECT_EQ(seen(), std::make_pair(size_t(1), 1));
    // The host removed its file: no owner any more.
    std::filesystem::remove(dir / "owner.pid");
    advance(2000);
    EXPECT_EQ(seen(), std::make_pair(size_t(1), 1));
}
