#pragma once
// A private X server for one test and what a desktop puts on it: a window manager (a stand-in, or openbox),
// a compositing manager, monitors, and an ordinary application window holding the focus.
//
// Xvfb picks its own display number (-displayfd), listens on no TCP port and never resets between clients
// (a server resetting when its last client leaves loses the window manager's properties). It is stopped by
// the destructor.
#include <sys/types.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _XDisplay;

namespace pill::test {

class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "320x240x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N", or empty when the server could not be started.
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Stops the server now (a display that has gone away).
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A stand-in for an X server that takes connections and never answers them, as a stopped or hung one does:
// a listening TCP port on the loopback address that nobody accepts on. Closing it (the destructor) ends
// the connections it took.
class SilentXServer {
public:
    SilentXServer();
    ~SilentXServer();
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;
    // "127.0.0.1:N", or empty when no port could be had.
    const std::string& display() const { return display_; }

private:
    int fd_ = -1;
    std::string display_;
};

// A compositing manager on the display (xcompmgr, without shadows of its own), as a user's desktop has
// one: translucent windows are blended over what is below them. Stopped by the destructor.
class Compositor {
public:
    explicit Compositor(const std::string& display);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    // Whether it runs and owns the screen's compositing-manager selection.
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// A real window manager on the display, started with its shipped configuration: it reparents, places,
// stacks and focuses windows as a user's desktop does. Stopped by the destructor, when it gives every
// window back to the root.
class RealWindowManager {
public:
    ~RealWindowManager();
    RealWindowManager(const RealWindowManager&) = delete;
    RealWindowManager& operator=(const RealWindowManager&) = delete;
    // Whether it runs and manages the screen (owns its window-manager selection and says so on the root).
    bool running() const { return running_; }

protected:
    // `argv` without the display, which the manager takes from the environment; `environment` is added to
    // the test's own.
    RealWindowManager(const std::string& display, const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {});

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// Openbox: it stacks in layers, a focused full-screen window above those kept "above".
class Openbox : public RealWindowManager {
public:
    explicit Openbox(const std::string& display) : RealWindowManager(display, {"openbox", "--sm-disable"}) {}
};

// IceWM (with its taskbar, and no configuration of the user's): its frames, and the taskbar's, are
// override-redirect windows holding a container that holds the client.
class IceWM : public RealWindowManager {
public:
    explicit IceWM(const std::string& display);
};

// The monitors of the display (RandR 1.5), laid out as a user's desktop has them: each with a name, its
// rectangle of the root window and whether it is the primary one. The first one given takes the display's
// one output, so the server's own monitor of that output gives way to it; the others are virtual. The
// destructor removes those still there, which gives the server its own monitor back.
class Monitors {
public:
    struct Monitor {
        std::string name;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool primary = false;
    };
    Monitors(const std::string& display, const std::vector<Monitor>& monitors);
    ~Monitors();
    Monitors(const Monitors&) = delete;
    Monitors& operator=(const Monitors&) = delete;
    // Whether the server took every monitor.
    bool ok() const { return ok_; }
    // Unplugs one.
    void remove(const std::string& name);

private:
    _XDisplay* display_ = nullptr;
    std::vector<std::string> names_;
    bool ok_ = false;
};

xcb_atom_t internAtom(xcb_connection_t* c, const char* name);
// A round trip: everything sent before it has been applied by the server when it returns.
void syncWithServer(xcb_connection_t* c);
// The button presses `window` got (through connection `c`, which selected them) since the last call, in
// root coordinates (x, y); other events read on the way are dropped.
std::vector<std::pair<int, int>> takeButtonPresses(xcb_connection_t* c, xcb_window_t window);

// The window manager's part on the test's display: it redirects the top-level windows' map and configure
// requests and grants them, keeps an EWMH client list (_NET_CLIENT_LIST, _NET_WM_PID) and the active
// window, and collects the activation requests (_NET_ACTIVE_WINDOW client messages) sent to it. Asked to,
// it keeps every window it is asked to move wholly on the screen, as some window managers do. Its events
// are read on a thread of its own; the methods are for the test's thread.
class FakeWindowManager {
public:
    explicit FakeWindowManager(const std::string& display);
    ~FakeWindowManager();
    FakeWindowManager(const FakeWindowManager&) = delete;
    FakeWindowManager& operator=(const FakeWindowManager&) = delete;

    // A client window of process `pid` in the client list.
    xcb_window_t addClient(uint32_t pid);
    void setActive(xcb_window_t w);
    // The next activation request, or nothing within the time.
    std::optional<xcb_client_message_event_t> nextActivationRequest(
        std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // Windows whose mapping the manager granted, in order.
    std::vector<xcb_window_t> mappedWindows();
    // Windows whose configure requests (moves, sizes, restacking) the manager granted, in order.
    std::vector<xcb_window_t> configuredWindows();
    // From now on a window asked to move is moved only as far as keeps it wholly on the screen.
    void keepWindowsOnScreen() { keepsOnScreen_ = true; }

    xcb_atom_t activeAtom;

private:
    void serve();
    void grant(const xcb_configure_request_event_t& request);
    std::atomic<bool> keepsOnScreen_{false};
    xcb_connection_t* c_;
    xcb_window_t root_;
    std::vector<xcb_window_t> clients_;
    int stopFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<xcb_client_message_event_t> activationRequests_;
    std::vector<xcb_window_t> mapped_;
    std::vector<xcb_window_t> configured_;
};

// An ordinary application window, as another program on the desktop has it: mapped (through the window
// manager), named, active and holding the input focus.
class FocusedWindow {
public:
    FocusedWindow(const std::string& display, FakeWindowManager& wm, int x, int y, int width, int height);
    ~FocusedWindow();
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    xcb_window_t window() const { return window_; }
    // Whether this window holds the X input focus now.
    bool hasFocus();
    // The button presses this window got since the last call, in root coordinates (x, y).
    std::vector<std::pair<int, int>> presses();

private:
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
};

// The names (WM_NAME) of the display's top-level windows.
std::vector<std::string> topLevelWindowNames(const std::string& display);

// A top-level window as the screen shows it: its place on the root window and its size.
struct ScreenWindow {
    xcb_window_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
// The viewable (mapped) top-level windows whose WM_NAME contains `namePart`, bottom to top.
std::vector<ScreenWindow> viewableWindowsNamed(const std::string& display, const std::string& namePart);

// What the screen shows: the root window's pixels as 0xRRGGBB.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    bool empty() const { return pixels.empty(); }
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
    // Written as a PNG file (through ImageMagick); false when that failed.
    bool savePng(const std::string& path) const;
};
Screenshot captureScreen(const std::string& display);

}  // namespace pill::test
