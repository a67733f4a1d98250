// The hand-over from a running helper to a new one: who is asked to end, who may be killed, and when.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "Platform/Clock.h"
#include "Platform/SingleInstance.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

using namespace pill;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A child process, killed and reaped when the test is done with it.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Whether it has exited (a zombie counts), without reaping it.
    bool hasExited() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    // Reaps it once it has exited; nothing when it is still running after `limit`.
    std::optional<int> reapWithin(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!hasExited()) {
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// A pipe the parent reads one byte from once the child is ready.
struct ReadyPipe {
    ReadyPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~ReadyPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void signal() const { (void)!::write(fds[1], "r", 1); }
    // Bounded: the parent holds the write end too, so a child that died before signalling would otherwise
    // leave the read waiting for ever instead of failing the test.
    void wait() const {
        pollfd readable{fds[0], POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the child never said it was ready";
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
    }
    int fds[2];
};

int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) _exit(90);
    return fd;
}

// In a child: answers every command at `path` with `reply` and never ends by itself.
[[noreturn]] void answerForever(const std::string& path, const std::string& reply, const ReadyPipe& ready) {
    int fd = listenAt(path);
    ready.signal();
    for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[256];
        (void)!::read(client, buffer, sizeof buffer);
        (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);  // a peer that hung up is no reason to end
        ::close(client);
    }
}

// In a child: a running helper that, once asked to end, reports it on `asked` and exits when `release`
// has a byte for it (or at once, when `release` is -1).
[[noreturn]] void runningHelper(const std::string& path, const ReadyPipe& ready, const ReadyPipe* asked,
                                int release) {
    SingleInstance running(path);
    std::promise<void> terminate;
    running.listen([&] { terminate.set_value(); }, [](const std::string&) {});
    ready.signal();
    terminate.get_future().wait();
    if (asked) asked->signal();
    if (release >= 0) {
        char c;
        if (::read(release, &c, 1) != 1) _exit(3);
    }
    _exit(0);
}

// Lowers this process's descriptor limit so that exactly `left` more descriptors can be opened.
void leaveDescriptors(int left) {
    int limit = 0;
    for (int free = 0; free < left; ++limit) {
        if (::fcntl(limit, F_GETFD) == -1 && errno == EBADF) ++free;
    }
    // Up to the next free one: poll() refuses more descriptors than the limit.
    while (::fcntl(limit, F_GETFD) != -1) ++limit;
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) _exit(93);
}

int64_t processCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

TEST(SingleInstanceHandOver, TheProcessAskedAndKilledIsTheSocketsPeerNeverThePidItAnswers) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    Child victim(::fork());
    ASSERT_GE(victim.pid(), 0);
    if (victim.pid() == 0) {
        for (;;) ::pause();
    }
    ReadyPipe ready;
    Child liar(::fork());
    ASSERT_GE(liar.pid(), 0);
    if (liar.pid() == 0) answerForever(sock, "pid " + std::to_string(victim.pid()) + "\n", ready);
    ready.wait();

    auto result = SingleInstance(sock).terminateRunning(100);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->pid, liar.pid()) << "the process that answered, as the kernel knows it";
    EXPECT_TRUE(result->success);
    EXPECT_FALSE(victim.hasExited()) << "the process named in the reply is left alone";
    auto status = liar.reapWithin(5s);
    ASSERT_TRUE(status.has_value()) << "the process that answered was not killed";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "it ignored the request, so it was killed";
}

TEST(SingleInstanceHandOver, AListenerOfAnotherUserIsNeitherAskedNorKilled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    test::TempDir dir;
    fs::create_directories(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all);
    fs::permissions(dir.path(), fs::perms::all);
    const std::string sock = (dir / "shared" / "instance.sock").string();
    ReadyPipe ready;
    Child stranger(::fork());
    ASSERT_GE(stranger.pid(), 0);
    if (stranger.pid() == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(91);
        answerForever(sock, "pid " + std::to_string(::getpid()) + "\n", ready);
    }
    ready.wait();

    SingleInstance newcomer(sock);
    EXPECT_FALSE(newcomer.terminateRunning(100).has_value());
    EXPECT_FALSE(newcomer.deliverUrl("plovin-pill://toggle"));
    std::this_thread::sleep_for(200ms);  // past the grace the newcomer was given
    EXPECT_FALSE(stranger.hasExited());
}

TEST(SingleInstanceHandOver, AProcessRunningAnotherExecutableIsNeitherAskedNorKilled) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    ReadyPipe ready;
    Child other(::fork());
    ASSERT_GE(other.pid(), 0);
    if (other.pid() == 0) {
        listenAt(sock);  // the listening socket stays open across exec
        ready.signal();
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(92);
    }
    ready.wait();
    // Until the exec has happened the child still runs this test's executable.
    const fs::path sleepBinary = fs::canonical("/bin/sleep");
    const fs::path exe = "/proc/" + std::to_string(other.pid()) + "/exe";
    std::error_code ec;
    for (int i = 0; i < 400 && fs::read_symlink(exe, ec) != sleepBinary; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fs::read_symlink(exe, ec), sleepBinary);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(SingleInstance(sock).terminateRunning(100).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "refused before anything was said";
    EXPECT_FALSE(other.hasExited());
}

TEST(SingleInstanceHandOver, AHelperThatHasExitedButIsNotYetReapedIsGone) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    ReadyPipe ready;
    Child running(::fork());
    ASSERT_GE(running.pid(), 0);
    if (running.pid() == 0) runningHelper(sock, ready, nullptr, -1);
    ready.wait();

    // Time stands still: only the helper's exit can end the wait. Nobody reaps it meanwhile.
    ManualClock clock;
    SingleInstance newcomer(sock, clock);
    auto handOver = std::async(std::launch::async, [&] { return newcomer.terminateRunning(); });
    const bool ended = handOver.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a zombie was taken for a running helper";
    if (!ended) clock.advance(SingleInstance::kHandOverGraceMs);
    auto result = handOver.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->pid, running.pid());
    EXPECT_TRUE(result->success);
    auto status = running.reapWithin(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "it ended by itself, it was not killed";
}

TEST(SingleInstanceHandOver, TheRunningHelperHasItsWholeShutdownBudgetBeforeAKill) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    ReadyPipe ready;
    ReadyPipe asked;
    ReadyPipe release;  // never written: this helper takes longer than it may
    Child running(::fork());
    ASSERT_GE(running.pid(), 0);
    if (running.pid() == 0) runningHelper(sock, ready, &asked, release.fds[0]);
    ready.wait();

    ManualClock clock;
    SingleInstance newcomer(sock, clock);
    auto handOver = std::async(std::launch::async, [&] { return newcomer.terminateRunning(); });
    asked.wait();
    // Its termination finishes the session, drains the link and takes itself down: most of a second of
    // teardown after the longest session stop and drain is still its own time.
    const int64_t stopAndDrainMs = static_cast<int64_t>(AppDelegate::kStopTimeoutSeconds * 1000) +
                                   AppDelegate::kLinkDrainMs;
    clock.advance(stopAndDrainMs + 900);
    std::this_thread::sleep_for(150ms);  // several of the newcomer's looks at the clock
    EXPECT_FALSE(running.hasExited()) << "killed while it could still be writing its last chunk";

    clock.advance(SingleInstance::kHandOverGraceMs - (stopAndDrainMs + 900));
    auto result = handOver.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->success);
    auto status = running.reapWithin(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "past its budget it is killed";
}

// A URL that cannot travel on one line of the instance protocol (too long, or with a line end in it) is
// still a hand-over: the running helper gets what fits on the line, which begins with the scheme it reads.
TEST(SingleInstanceHandOver, AUrlThatDoesNotFitOnOneLineIsHandedOverCutNeverRefused) {
    const std::string scheme = "plovin-pill://";
    const std::string cutAt = scheme + std::string(4088 - scheme.size(), 'a');
    struct Case {
        const char* what;
        std::string url;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"fits", scheme + "toggle", scheme + "toggle"},
        {"longer than a line", cutAt + std::string(5000, 'b'), cutAt},
        {"a line end in it", scheme + "toggle\nterminate", scheme + "toggle"},
        {"a carriage return and line end", scheme + "toggle\r\nmore", scheme + "toggle"},
        // The cut never leaves half a character behind.
        {"a character across the limit", cutAt.substr(0, cutAt.size() - 1) + "\xc3\xa9" + "tail",
         cutAt.substr(0, cutAt.size() - 1)},
    };

    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    ReadyPipe ready;
    int urls[2];
    ASSERT_EQ(::pipe(urls), 0);
    Child running(::fork());
    ASSERT_GE(running.pid(), 0);
    if (running.pid() == 0) {
        // The running helper: passes on each URL it is handed, NUL-terminated.
        SingleInstance instance(sock);
        std::promise<void> terminate;
        instance.listen([&] { terminate.set_value(); }, [&](const std::string& url) {
            (void)!::write(urls[1], url.c_str(), url.size() + 1);
        });
        ready.signal();
        terminate.get_future().wait();
        _exit(0);
    }
    ::close(urls[1]);
    ready.wait();

    auto nextUrl = [&] {
        std::string url;
        char c;
        while (::read(urls[0], &c, 1) == 1 && c != '\0') url.push_back(c);
        return url;
    };
    SingleInstance newcomer(sock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(newcomer.deliverUrl(c.url));
        EXPECT_EQ(nextUrl(), c.received);
    }
    EXPECT_FALSE(running.hasExited()) << "a URL must never end the running helper";
    ::close(urls[0]);
    auto result = newcomer.terminateRunning();
    ASSERT_TRUE(result.has_value());
    auto status = running.reapWithin(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A helper that took the socket's place over from another one (both started at about the same time) keeps
// it when the other one ends: each takes away only the socket it made itself.
TEST(SingleInstanceHandOver, AHelperThatEndsLeavesTheSocketThatReplacedItsOwn) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    auto inodeAt = [&]() -> ino_t {
        struct stat st {};
        return ::lstat(sock.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto first = std::make_unique<SingleInstance>(sock);
    ASSERT_TRUE(first->listen([] {}, [](const std::string&) {}));
    const ino_t firstInode = inodeAt();
    auto second = std::make_unique<SingleInstance>(sock);
    ASSERT_TRUE(second->listen([] {}, [](const std::string&) {}));
    const ino_t secondInode = inodeAt();
    ASSERT_NE(secondInode, 0u);
    ASSERT_NE(secondInode, firstInode);

    first.reset();
    EXPECT_EQ(inodeAt(), secondInode) << "the first helper took the second one's socket away";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);

    second.reset();
    EXPECT_EQ(inodeAt(), 0u) << "a helper takes its own socket away when it ends";
}

// Starting helpers take turns: the second waits until the first's turn is over (or the first is gone), and
// no longer than its wait, on the injected clock.
TEST(SingleInstanceHandOver, StartingHelpersTakeTurnsAndWaitNoLongerThanTheirWait) {
    test::TempDir dir;
    const std::string sock = (dir / "helper" / "instance.sock").string();
    auto first = SingleInstance(sock).awaitStartUpTurn(0);
    ASSERT_TRUE(first) << "the first helper has its turn at once";
    EXPECT_EQ(fs::status(dir / "helper").permissions() & fs::perms::all, fs::perms::owner_all);

    ManualClock clock;
    SingleInstance second(sock, clock);
    auto waiting = std::async(std::launch::async, [&] { return second.awaitStartUpTurn(1000); });
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout) << "two helpers had their turn at once";
    first.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto secondTurn = waiting.get();
    EXPECT_TRUE(secondTurn) << "the turn passes on when the first's is over";

    secondTurn.close();

    // A helper that dies during its turn leaves no turn held.
    ReadyPipe ready;
    Child dying(::fork());
    ASSERT_GE(dying.pid(), 0);
    if (dying.pid() == 0) {
        auto turn = SingleInstance(sock).awaitStartUpTurn(0);
        if (!turn) _exit(1);
        ready.signal();
        for (;;) ::pause();
    }
    ready.wait();
    EXPECT_FALSE(SingleInstance(sock).awaitStartUpTurn(0)) << "the turn is the dying helper's";
    ::kill(dying.pid(), SIGKILL);
    ASSERT_TRUE(dying.reapWithin(5s).has_value());
    auto held = SingleInstance(sock).awaitStartUpTurn(0);
    ASSERT_TRUE(held) << "a helper gone holds no turn";

    SingleInstance third(sock, clock);
    auto givingUp = std::async(std::launch::async, [&] { return third.awaitStartUpTurn(1000); });
    EXPECT_EQ(givingUp.wait_for(150ms), std::future_status::timeout);
    clock.advance(1000);
    ASSERT_EQ(givingUp.wait_for(5s), std::future_status::ready) << "waited past its wait";
    EXPECT_FALSE(givingUp.get()) << "no turn when the wait ran out";
}

// A helper out of descriptors does not listen, and still ends: with none left, or with only one, which
// either the socket or the listener's stop signal would lack. Nothing is left in the socket's place. With
// two left it listens.
TEST(SingleInstanceHandOver, AHelperOutOfDescriptorsDoesNotListenAndStillEnds) {
    for (int left : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(left) + " descriptors left");
        test::TempDir dir;
        const std::string sock = (dir / "instance.sock").string();
        int result[2];
        ASSERT_EQ(::pipe(result), 0);
        Child helper(::fork());
        ASSERT_GE(helper.pid(), 0);
        if (helper.pid() == 0) {
            ::close(result[0]);
            {
                leaveDescriptors(left);
                SingleInstance instance(sock);
                const char listening = instance.listen([] {}, [](const std::string&) {}) ? 'y' : 'n';
                (void)!::write(result[1], &listening, 1);
            }
            _exit(0);
        }
        ::close(result[1]);
        char listening = 0;
        EXPECT_EQ(::read(result[0], &listening, 1), 1);
        ::close(result[0]);
        EXPECT_EQ(listening, left == 2 ? 'y' : 'n');
        const auto status = helper.reapWithin(5s);
        ASSERT_TRUE(status.has_value()) << "its end waited for a listener that nothing can stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    }
}

// A client that comes while the helper has no descriptor to spare for it waits, without the listener
// spinning on it meanwhile, and is served once a descriptor is free again.
TEST(SingleInstanceHandOver, AClientThatComesWithNoDescriptorFreeWaitsWithoutSpinningAndIsServedLater) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    ReadyPipe ready;
    ReadyPipe go;
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    Child running(::fork());
    ASSERT_GE(running.pid(), 0);
    if (running.pid() == 0) {
        ::close(result[0]);
        SingleInstance instance(sock);
        std::promise<void> handed;
        if (!instance.listen([] {}, [&](const std::string&) { handed.set_value(); })) _exit(94);
        rlimit usual{};
        ::getrlimit(RLIMIT_NOFILE, &usual);
        leaveDescriptors(0);
        ready.signal();
        char c;
        if (::read(go.fds[0], &c, 1) != 1) _exit(95);
        const int64_t cpuBefore = processCpuMs();
        std::this_thread::sleep_for(300ms);
        const int64_t used = processCpuMs() - cpuBefore;
        ::setrlimit(RLIMIT_NOFILE, &usual);
        const int64_t served = handed.get_future().wait_for(5s) == std::future_status::ready;
        const int64_t report[2] = {used, served};
        (void)!::write(result[1], report, sizeof report);
        _exit(0);
    }
    ::close(result[1]);
    ready.wait();

    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    const std::string line = "url plovin-pill://toggle\n";
    ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    go.signal();

    int64_t report[2] = {-1, 0};
    EXPECT_EQ(::read(result[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    ::close(result[0]);
    EXPECT_LT(report[0], 60) << "CPU milliseconds used in 300 ms while the client could not be taken";
    EXPECT_EQ(report[1], 1) << "the client was not served once a descriptor was free";
    pollfd p{client, POLLIN, 0};
    char reply[8] = {};
    if (::poll(&p, 1, 5000) == 1) (void)!::recv(client, reply, sizeof reply - 1, 0);
    EXPECT_STREQ(reply, "ok\n");
    ::close(client);
    const auto status = running.reapWithin(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The socket is in the runtime folder only when the variable names one by an absolute path; else it is
// where it would be without the variable, so that helpers still meet.
TEST(SingleInstanceHandOver, TheSocketIsInTheRuntimeFolderOnlyWhenThereIsOne) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "not a folder";
    const std::string fallback = "/tmp/plovin-pill-" + std::to_string(::getuid()) + "/instance.sock";
    struct Case {
        const char* what;
        std::optional<std::string> runtime;
        std::string socket;
    };
    const std::vector<Case> cases = {
        {"a folder", dir.path().string(), (dir / "plovin-pill" / "instance.sock").string()},
        {"unset", std::nullopt, fallback},
        {"empty", std::string(), fallback},
        {"a relative path", std::string("runtime"), fallback},
        {"a file", (dir / "file").string(), fallback},
        {"nothing there", (dir / "missing").string(), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(SingleInstance::defaultSocketPath(), c.socket);
    }
}

// The folder that holds the socket and the start-up turns must be a folder of our own that only we can
// use: in /tmp, where it lies without a runtime folder, another user can make it first, or put a link to
// a folder of theirs in its place. Such a folder disables single instance (the helper runs as one alone
// would) and nothing is made in it.
TEST(SingleInstanceHandOver, AFolderThatIsNotOurOwnIsNeitherListenedInNorUsedForTurns) {
    struct Case {
        const char* what;
        bool ofAnotherUser;  // else a link in the folder's place
        int error;
    };
    std::vector<Case> cases = {{"a link to a folder of ours", false, ENOTDIR}};
    // Only root can give a folder to another user.
    if (::geteuid() == 0) cases.push_back({"a folder of another user, open to all", true, EPERM});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path target = dir / "target";
        fs::create_directories(target);
        fs::path folder = target;
        if (c.ofAnotherUser) {
            fs::permissions(target, fs::perms::all);
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0) << std::strerror(errno);
        } else {
            folder = dir / "link";
            fs::create_directory_symlink(target, folder);
        }
        const std::string sock = (folder / "instance.sock").string();

        SingleInstance instance(sock);
        errno = 0;
        EXPECT_FALSE(instance.listen([] {}, [](const std::string&) {}));
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_FALSE(instance.awaitStartUpTurn(0)) << "a turn kept in a folder another user controls";
        EXPECT_TRUE(fs::is_empty(target)) << "something was made in it";
    }
}
