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
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <xcb/xcb.h>

#include "Platform/ProcessExecutables.h"
#include "Platform/X11ApplicationActivator.h"
#include "Platform/XdgUrlOpener.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

using namespace pill;
using namespace std::chrono_literals;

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

}  // namespace

TEST(XdgUrlOpener, StartsTheOpenerDetachedAndReapsIt) {
    test::TempDir dir;
    const auto script = dir / "opener";
    const auto out = dir / "opened";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\n"
          << "{ printf '%s\\n' \"$1\"; grep SigBlk /proc/$$/status; readlink /proc/$$/fd/0;"
          << "  cut -d' ' -f6 /proc/$$/stat; } > '" << out.string() << ".tmp'\n"
          << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    // The helper's own signal setup, which the opener must not inherit.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    XdgUrlOpener opener(script.string());
    EXPECT_EQ(opener.open("ravlo://recording?command=start-recording&source=overlay"), UrlOpener::Result::opened);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(out); }));
    std::istringstream lines(readFile(out));
    std::string url, blocked, input, session;
    std::getline(lines, url);
    std::getline(lines, blocked);
    std::getline(lines, input);
    std::getline(lines, session);
    EXPECT_EQ(url, "ravlo://recording?command=start-recording&source=overlay");
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    EXPECT_EQ(input, "/dev/null");
    EXPECT_NE(std::stoi(session), getsid(0));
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

namespace {

using Xvfb = test::XvfbServer;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The test's side of the display: a window manager that keeps a client list and receives requests.
class FakeWindowManager {
public:
    explicit FakeWindowManager(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        activeAtom = internAtom(c_, "_NET_ACTIVE_WINDOW");
        xcb_flush(c_);
    }
    ~FakeWindowManager() { xcb_disconnect(c_); }

    xcb_window_t addClient(uint32_t pid) {
        xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, internAtom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        clients_.push_back(w);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, internAtom(c_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                            static_cast<uint32_t>(clients_.size()), clients_.data());
        // A round trip, not a flush: the server has applied the properties before another client looks.
        xcb_aux_sync();
        return w;
    }
    void setActive(xcb_window_t w) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, activeAtom, XCB_ATOM_WINDOW, 32, 1, &w);
        xcb_aux_sync();
    }
    // The next activation request, or nothing within the time.
    std::optional<xcb_client_message_event_t> nextActivationRequest() {
        std::optional<xcb_client_message_event_t> found;
        waitFor([&] {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (m->type == activeAtom) found = *m;
                }
                free(e);
            }
            return found.has_value();
        }, 2s);
        return found;
    }

    xcb_atom_t activeAtom;

private:
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_window_t root_;
    std::vector<xcb_window_t> clients_;
};

}  // namespace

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
