// The desktop layers: opening URLs through a detached opener, activating a window through the X11
// window manager (on a private Xvfb server, with the test playing the window manager), and the process
// list read from /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <xcb/xcb.h>

#include "Platform/Clock.h"
#include "Platform/ProcessExecutables.h"
#include "Platform/X11ApplicationActivator.h"
#include "Platform/X11Display.h"
#include "Platform/XdgUrlOpener.h"
#include "support/RefusedThreadStarts.h"
#include "support/TempDir.h"
#include "support/X11Server.h"

using namespace pill;
using namespace std::chrono_literals;
using pill::test::FakeWindowManager;
using pill::test::SilentXServer;
using pill::test::Xvfb;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for a real child process to do something, checking every 10 ms.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Children of this process that have ended but were not reaped.
int zombieChildren() {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat = readFile(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

// A stand-in opener: a shell script that runs `commands` and writes what they print to a file, whole
// (moved into place when done), which report() waits for and reads.
struct OpenerScript {
    explicit OpenerScript(const std::string& commands) {
        std::ofstream s(script);
        s << "#!/bin/sh\n"
          << "{ " << commands << " } > '" << out.string() << ".tmp'\n"
          << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
        s.close();
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The lines the opener wrote; none if it wrote nothing within the wait.
    std::vector<std::string> report() const {
        std::vector<std::string> lines;
        if (!waitFor([&] { return std::filesystem::exists(out); })) return lines;
        std::istringstream text(readFile(out));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    test::TempDir dir;
    std::filesystem::path script = dir / "opener";
    std::filesystem::path out = dir / "opened";
};

}  // namespace

TEST(XdgUrlOpener, StartsTheOpenerDetachedAndReapsIt) {
    // The shell's own mask, read by builtins alone: while the shell forks a command it blocks every
    // signal for a moment, which a command reading the shell's status could catch.
    const OpenerScript script(
        "printf '%s\\n' \"$1\";"
        "  while IFS= read -r l; do case \"$l\" in SigBlk*) printf '%s\\n' \"$l\";; esac; done < /proc/$$/status;"
        "  readlink /proc/$$/fd/0;"
        "  cut -d' ' -f6 /proc/$$/stat;");

    // The helper's own signal setup, which the opener must not inherit.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    XdgUrlOpener opener(script.script.string());
    EXPECT_EQ(opener.open("ravlo://recording?command=start-recording&source=overlay"), UrlOpener::Result::opened);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    const auto lines = script.report();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ravlo://recording?command=start-recording&source=overlay");
    EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
    EXPECT_EQ(lines[2], "/dev/null");
    EXPECT_NE(std::stoi(lines[3]), getsid(0));
    EXPECT_TRUE(waitFor([] { return zombieChildren() == 0; }));
}

// The opener gets nothing of the helper's open descriptors beyond the standard three, not even one that
// was opened without close-on-exec (as the host link's socket is): the host sees that link close when the
// helper goes, whatever the opener started.
TEST(XdgUrlOpener, TheOpenerGetsNoneOfTheHelpersOtherDescriptors) {
    const OpenerScript script("for f in /proc/$$/fd/*; do printf '%s\\n' \"${f##*/}\"; done;");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    constexpr int kInherited = 57;  // a number the shell's own descriptors do not take
    ASSERT_EQ(::dup2(ends[0], kInherited), kInherited);
    XdgUrlOpener opener(script.script.string());
    const auto result = opener.open("ravlo://");
    ::close(kInherited);
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_EQ(result, UrlOpener::Result::opened);
    const auto lines = script.report();
    const std::set<std::string> open(lines.begin(), lines.end());
    EXPECT_TRUE(open.count("0") && open.count("1") && open.count("2"));
    EXPECT_FALSE(open.count(std::to_string(kInherited))) << "a descriptor of the helper's reached the opener";
}

// Every signal the helper reads or ignores reaches the opener as it would any program: unblocked, and
// with its default action (a helper started with hangups ignored passes nothing of that on).
TEST(XdgUrlOpener, TheOpenerGetsTheHelpersSignalsBackAtTheirDefaults) {
    const OpenerScript script(
        "while IFS= read -r l; do case \"$l\" in SigBlk*|SigIgn*) printf '%s\\n' \"$l\";; esac;"
        "  done < /proc/$$/status;");

    const int helperSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : helperSignals) sigaddset(&blocked, signal);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous[4];
    for (size_t i = 0; i < 4; ++i) sigaction(helperSignals[i], &ignore, &previous[i]);
    XdgUrlOpener opener(script.script.string());
    const auto result = opener.open("ravlo://");
    for (size_t i = 0; i < 4; ++i) sigaction(helperSignals[i], &previous[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_EQ(result, UrlOpener::Result::opened);

    const auto lines = script.report();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    // The C library itself leaves its own internal signals ignored in a spawned program: only ours count.
    ASSERT_EQ(lines[1].rfind("SigIgn:\t", 0), 0u) << lines[1];
    const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
    for (int signal : helperSignals) {
        SCOPED_TRACE(signal);
        EXPECT_EQ(ignored & (1ULL << (signal - 1)), 0u);
    }
    EXPECT_TRUE(waitFor([] { return zombieChildren() == 0; }));
}

// The thread that reaps the opener may be refused (the user at their process limit) after the opener has
// started: the URL is opened all the same, and the opener is reaped by the next open once it has ended.
TEST(XdgUrlOpener, AnOpenerWhoseReaperThreadIsRefusedIsStillReaped) {
    const OpenerScript script("printf '%s\\n' \"$1\";");
    XdgUrlOpener opener(script.script.string());
    {
        test::RefusedThreadStarts refused(1);
        EXPECT_EQ(opener.open("ravlo://first"), UrlOpener::Result::opened);
    }
    EXPECT_EQ(script.report(), std::vector<std::string>{"ravlo://first"});
    EXPECT_TRUE(waitFor([] { return zombieChildren() == 1; })) << "the opener did not end, or was reaped";
    EXPECT_EQ(opener.open("ravlo://second"), UrlOpener::Result::opened);
    EXPECT_TRUE(waitFor([] { return zombieChildren() == 0; }));
}

TEST(XdgUrlOpener, TextThatIsNotAUrlAndAnOpenerThatCannotStart) {
    test::TempDir dir;
    const auto marker = dir / "ran";
    XdgUrlOpener opener("/bin/sh");
    for (const char* text : {"", "ravlo", ":x", "1ravlo://", "rav lo://", "ravlo://a b", "ravlo://\n", "ra_vlo://"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UrlOpener::isUrl(text));
        EXPECT_EQ(opener.open(text), UrlOpener::Result::invalidUrl);
    }
    for (const char* text : {"ravlo://", "ravlo://recording?command=start-recording&source=overlay", "a+b-c.d:x",
                             "mailto:x@y"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(UrlOpener::isUrl(text));
    }
    EXPECT_EQ(XdgUrlOpener((dir / "missing-opener").string()).open("ravlo://"), UrlOpener::Result::notStarted);
    EXPECT_EQ(XdgUrlOpener("no-such-opener-in-path-3f1c").open("ravlo://"), UrlOpener::Result::notStarted);
}

TEST(X11ApplicationActivator, WithoutAReachableDisplayActivationFails) {
    EXPECT_FALSE(X11ApplicationActivator("").activate(getpid()));
    EXPECT_FALSE(X11ApplicationActivator("").isActive(getpid()));
    EXPECT_FALSE(X11ApplicationActivator(":65000").activate(getpid()));

    // A Wayland session without X11 compatibility has no DISPLAY.
    const char* saved = std::getenv("DISPLAY");
    std::string savedDisplay = saved ? saved : "";
    unsetenv("DISPLAY");
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_FALSE(X11ApplicationActivator::forEnvironment().activate(getpid()));
    unsetenv("WAYLAND_DISPLAY");
    if (saved) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

TEST(X11ApplicationActivator, AsksTheWindowManagerToActivateTheProcesssWindow) {
    Xvfb server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    X11ApplicationActivator activator(server.display());
    // No window manager keeps a client list yet: nobody to ask.
    EXPECT_FALSE(activator.activate(4242));

    FakeWindowManager wm(server.display());
    wm.addClient(1111);
    xcb_window_t host = wm.addClient(4242);
    EXPECT_FALSE(activator.isActive(4242));
    EXPECT_FALSE(activator.activate(999));  // no window of that process
    ASSERT_TRUE(activator.activate(4242));
    auto request = wm.nextActivationRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->window, host);
    EXPECT_EQ(request->format, 32);
    EXPECT_EQ(request->data.data32[0], 2u);  // on the user's behalf

    wm.setActive(host);
    EXPECT_TRUE(activator.isActive(4242));
    EXPECT_FALSE(activator.isActive(1111));
}

TEST(X11Display, ReachableOnlyWhenTheServerAnswers) {
    struct Case {
        const char* what;
        std::optional<std::string> display;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"unset", std::nullopt, "DISPLAY is not set"},
        {"empty", std::string(), "DISPLAY is not set"},
        {"no server on that display", std::string(":65000"), "cannot connect to the X server at :65000"},
        {"not a display name", std::string("no display here"), "cannot connect to the X server at no display here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto display = X11Display::check(c.display);
        EXPECT_FALSE(display.reachable);
        EXPECT_EQ(display.reason, c.reason);
    }

    Xvfb server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    auto live = X11Display::check(server.display());
    EXPECT_TRUE(live.reachable) << live.reason;
    EXPECT_EQ(live.name, server.display());
    // The same server once it has gone.
    server.stop();
    auto gone = X11Display::check(server.display());
    EXPECT_FALSE(gone.reachable);
    EXPECT_EQ(gone.reason, "cannot connect to the X server at " + server.display());
}

// A server that takes the connection and never answers (a stopped or hung one) is not waited for without
// end: once the wait has run out on the clock it is unreachable. A refusal is an answer and waits for nothing.
TEST(X11Display, AServerThatNeverAnswersIsUnreachableOnceTheWaitRunsOut) {
    ManualClock clock;
    const auto refused = X11Display::check(std::string(":65000"), clock, 2000);
    EXPECT_FALSE(refused.reachable);
    EXPECT_EQ(refused.reason, "cannot connect to the X server at :65000");

    // Made before the server: the server's end breaks the connection, so a check that never gave up ends.
    std::future<X11Display> checked;
    SilentXServer server;
    ASSERT_FALSE(server.display().empty());
    checked = std::async(std::launch::async, [&] { return X11Display::check(server.display(), clock, 2000); });
    EXPECT_EQ(checked.wait_for(200ms), std::future_status::timeout) << "unreachable with the clock standing";
    clock.advance(1999);
    EXPECT_EQ(checked.wait_for(100ms), std::future_status::timeout) << "given up before the wait was over";
    clock.advance(1);
    ASSERT_EQ(checked.wait_for(5s), std::future_status::ready);
    const auto display = checked.get();
    EXPECT_FALSE(display.reachable);
    EXPECT_EQ(display.name, server.display());
    EXPECT_EQ(display.reason, "the X server at " + server.display() + " did not answer within 2.0 s");
}

TEST(ProcessExecutables, ListsThisProcessAndLeavesZombiesOut) {
    const auto processes = listProcessExecutables();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    bool found = false;
    for (const auto& p : processes) found = found || (p.pid == getpid() && p.path == self);
    EXPECT_TRUE(found);
    EXPECT_TRUE(std::is_sorted(processes.begin(), processes.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_TRUE(waitFor([&] { return processExecutable(child).empty(); }));
    waitpid(child, nullptr, 0);
    EXPECT_EQ(processExecutable(getpid()), self);
}
