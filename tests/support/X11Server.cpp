#include "X11Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

extern char** environ;

namespace pill::test {

// The server writes its display number and a newline to the pipe once it is ready, so the blocking
// read below doubles as the wait for its start. When the pipe or the fork fails, or the program
// cannot be run, display_ stays empty.
Xvfb::Xvfb(const std::string& screen) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // A server kept for a whole test program (never destroyed) still ends with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The write end is left open across exec, because the server is told to report on this
        // very descriptor number.
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
               screen.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. Exiting closes the child's write end, so the parent reads
        // end of file instead of waiting; _exit skips the exit handlers copied from the test
        // program.
        _exit(127);
    }
    ::close(fds[1]);
    // The parent has to close its own write end before this loop, otherwise the pipe would never
    // report end of file if the child died without writing.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // A reply of "99" becomes ":99".
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() { stop(); }

// Can be called more than once: the first call resets pid_, so the destructor then does nothing.
// display_ keeps its value, so clients can still try the address of the stopped server.
void Xvfb::stop() {
    // The test also matters for -1, since kill() with that pid would signal every process the user
    // may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Reaps the child, so the server has really gone when this returns and no zombie is left.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// The port is left at 0 in the address, so bind picks a free one and getsockname reads it back.
// The kernel completes connections up to the backlog by itself, which is why clients connect
// although accept is never called.
SilentXServer::SilentXServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return;
    }
    // Display N of a host is its TCP port 6000 + N; the ports the kernel hands out lie above that.
    const int port = ntohs(addr.sin_port);
    if (port > 6000) display_ = "127.0.0.1:" + std::to_string(port - 6000);
}

SilentXServer::~SilentXServer() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Starts `argv` with its output thrown away, in the environment `envp`: its pid, or -1.
pid_t spawnQuietly(std::vector<std::string> argv, char* const* envp) {
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so -1 is put
    // back explicitly.
    if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Whether `ready` says so on a connection to `display` within 5 s, asked every 10 ms.
bool becomesReady(const std::string& display, const std::function<bool(xcb_connection_t*)>& ready) {
    // xcb_connect returns an object even when it fails, so the error has to be asked for and the
    // object released in either case.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool done = false;
    if (!xcb_connection_has_error(c)) {
        // 500 rounds of 10 ms make up the 5 s; the time `ready` spends on its own round trips
        // comes on top.
        for (int i = 0; i < 500 && !done; ++i) {
            done = ready(c);
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    xcb_disconnect(c);
    return done;
}

// A missing reply counts as not owned, so a poller simply asks again.
bool selectionOwned(xcb_connection_t* c, xcb_atom_t selection) {
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    free(owner);
    return owned;
}

// Waits for the child after the signal, so its X connection is closed before the caller goes on,
// for example to stop the server. A pid of -1 from a failed spawn is skipped.
void endChild(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

Compositor::Compositor(const std::string& display) {
    pid_ = spawnQuietly({"xcompmgr", "-d", display}, environ);
    // Past this point pid_ is kept even if the program never becomes ready, so the destructor
    // still ends it while running() stays false.
    if (pid_ < 0) return;
    // Running once it owns _NET_WM_CM_S0 (the first screen's compositing-manager selection).
    running_ = becomesReady(display, [](xcb_connection_t* c) {
        return selectionOwned(c, internAtom(c, "_NET_WM_CM_S0"));
    });
}

Compositor::~Compositor() { endChild(pid_); }

// Builds the child's whole environment: the display first, then the caller's entries, then
// whatever the test's own environment has under other names. A DISPLAY inherited from the
// developer's session therefore cannot win over the test's.
RealWindowManager::RealWindowManager(const std::string& display, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment) {
    // Managers take their display from the environment only.
    std::vector<std::string> env = {"DISPLAY=" + display};
    env.insert(env.end(), environment.begin(), environment.end());
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=' so that "DISPLAY=" does not match "DISPLAYX=1". An entry without
        // '=' yields an empty name, which every string starts with, so it is dropped.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(name); });
        if (!replaced) env.push_back(entry);
    }
    // The pointers are collected only once env is complete, because a later push_back could move
    // the strings and leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = spawnQuietly(argv, envp.data());
    if (pid_ < 0) return;
    // Managing once it owns WM_S0 and has named its check window on the root (the last of its start).
    running_ = becomesReady(display, [](xcb_connection_t* c) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* checked = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, internAtom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        // One window id is 32 bits, so a property that is present has exactly 4 bytes; an absent
        // one has 0.
        const bool named = checked && xcb_get_property_value_length(checked) == 4;
        free(checked);
        return named && selectionOwned(c, internAtom(c, "WM_S0"));
    });
}

RealWindowManager::~RealWindowManager() { endChild(pid_); }

// A configuration folder that does not exist: the user's own preferences and themes are not read.
IceWM::IceWM(const std::string& display)
    : RealWindowManager(display, {"icewm"}, {"ICEWM_PRIVCFG=/nonexistent/icewm"}) {}

namespace {

// Xlib's own handler ends the program at the first error; a refused monitor only fails the set-up.
bool monitorRefused = false;
int noteRefusal(Display*, XErrorEvent*) {
    monitorRefused = true;
    return 0;
}

}  // namespace

// Adds the monitors one at a time and stops at the first refusal. Those already accepted stay in
// names_, so they are still removed on destruction although ok() is false.
Monitors::Monitors(const std::string& display, const std::vector<Monitor>& monitors) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    // Monitors are RandR 1.5.
    int major = 0, minor = 0;
    if (!XRRQueryVersion(display_, &major, &minor) || (major == 1 && minor < 5)) return;
    XRRScreenResources* resources = XRRGetScreenResources(display_, root);
    // The id is copied out before the resources holding it are freed. Without an output ok_
    // becomes false and the loop below never runs.
    RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : None;
    if (resources) XRRFreeScreenResources(resources);
    ok_ = output != None;
    for (size_t i = 0; i < monitors.size() && ok_; ++i) {
        const Monitor& m = monitors[i];
        // The second argument is the number of outputs to make room for, so only the first monitor
        // has an outputs[0] to fill.
        XRRMonitorInfo* info = XRRAllocateMonitor(display_, i == 0 ? 1 : 0);
        info->name = XInternAtom(display_, m.name.c_str(), False);
        info->primary = m.primary;
        info->automatic = False;
        info->x = m.x;
        info->y = m.y;
        info->width = m.width;
        info->height = m.height;
        // 96 dots per inch.
        info->mwidth = m.width * 254 / 960;
        // Integer form of pixels / 96 * 25.4 millimetres: 1080 * 254 / 960 gives 285, rounded
        // down.
        info->mheight = m.height * 254 / 960;
        if (i == 0) info->outputs[0] = output;
        monitorRefused = false;
        const auto previous = XSetErrorHandler(noteRefusal);
        XRRSetMonitor(display_, root, info);
        // XRRSetMonitor has no reply, so a refusal arrives later as an error. The sync makes it
        // arrive while noteRefusal is still installed; without it, the previous handler could get
        // it.
        XSync(display_, False);
        XSetErrorHandler(previous);
        XFree(info);
        ok_ = !monitorRefused;
        if (ok_) names_.push_back(m.name);
    }
}

Monitors::~Monitors() {
    while (!names_.empty()) remove(names_.back());
    if (display_) XCloseDisplay(display_);
}

void Monitors::remove(const std::string& name) {
    const auto at = std::find(names_.begin(), names_.end(), name);
    // A name that was not accepted, or was already removed, is ignored.
    if (at == names_.end()) return;
    names_.erase(at);
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name.c_str(), False));
    XSync(display_, False);
}

// Creates the atom if the server does not have it yet, at the cost of a round trip. XCB_ATOM_NONE
// means the request failed.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The focus itself is of no interest: the server handles one connection's requests in order, so
// any request with a reply serves as the marker.
void syncWithServer(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Everything serve() reads, including activeAtom and stopFd_, has to be set before the thread
// starts on the last line.
FakeWindowManager::FakeWindowManager(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // X lets one client at a time select redirection on the root, so no other window manager may
    // be running on this display.
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    // The reply to this request also shows that the event mask sent before it is in force, so
    // windows mapped after construction are redirected.
    activeAtom = internAtom(c_, "_NET_ACTIVE_WINDOW");
    xcb_flush(c_);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

FakeWindowManager::~FakeWindowManager() {
    // Makes stopFd_ readable, which wakes the poll in serve().
    uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
    }
    // The thread uses both the descriptor and the connection, so it has to finish before either is
    // closed.
    thread_.join();
    ::close(stopFd_);
    xcb_disconnect(c_);
}

void FakeWindowManager::serve() {
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (true) {
        // The replies grant() waits for can bring further events into xcb's own queue, where poll
        // cannot see them, so the queue is emptied before sleeping.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            // The top bit marks events sent by another client with SendEvent, as activation
            // requests are; it is masked off so they match their type.
            switch (e->response_type & 0x7f) {
                case XCB_MAP_REQUEST: {
                    auto* m = reinterpret_cast<xcb_map_request_event_t*>(e);
                    xcb_map_window(c_, m->window);
                    // Nothing else on this path sends the request out, and the client would
                    // otherwise wait for a window still in the output buffer.
                    xcb_flush(c_);
                    std::lock_guard<std::mutex> g(mutex_);
                    mapped_.push_back(m->window);
                    changed_.notify_all();
                    break;
                }
                case XCB_CONFIGURE_REQUEST:
                    grant(*reinterpret_cast<xcb_configure_request_event_t*>(e));
                    break;
                case XCB_CLIENT_MESSAGE: {
                    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (m->type == activeAtom) {
                        std::lock_guard<std::mutex> g(mutex_);
                        activationRequests_.push_back(*m);
                        changed_.notify_all();
                    }
                    break;
                }
                default:
                    break;
            }
            free(e);
        }
        // A broken connection would keep poll returning at once, so the thread ends instead of
        // spinning.
        if (xcb_connection_has_error(c_)) return;
        // A poll interrupted by a signal is simply repeated.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
    }
}

// Runs on the event thread. It works on a copy because keeping the window on the screen changes
// both the values and the mask.
void FakeWindowManager::grant(const xcb_configure_request_event_t& request) {
    xcb_configure_request_event_t r = request;
    const uint16_t moves = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
    if (keepsOnScreen_ && (r.value_mask & moves)) {
        // Where the window would be with its size after the request.
        if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, r.window), nullptr)) {
            if (!(r.value_mask & XCB_CONFIG_WINDOW_X)) r.x = g->x;
            if (!(r.value_mask & XCB_CONFIG_WINDOW_Y)) r.y = g->y;
            if (!(r.value_mask & XCB_CONFIG_WINDOW_WIDTH)) r.width = g->width;
            if (!(r.value_mask & XCB_CONFIG_WINDOW_HEIGHT)) r.height = g->height;
            free(g);
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        // On a 320 pixel wide screen a 100 pixel wide window asked to go to x = 300 lands at 220.
        // For a window wider than the screen the inner max turns the negative limit into 0, which
        // clamp needs as a valid range.
        r.x = static_cast<int16_t>(std::clamp<int>(r.x, 0, std::max(0, screen->width_in_pixels - r.width)));
        r.y = static_cast<int16_t>(std::clamp<int>(r.y, 0, std::max(0, screen->height_in_pixels - r.height)));
        // Both coordinates are now sent, so a request that moved only x also has its current y
        // brought onto the screen.
        r.value_mask |= moves;
    }
    // Otherwise granted as asked: the stand-in places nothing itself.
    uint32_t values[7];
    // The protocol expects just the values whose mask bits are set, packed in ascending bit order,
    // so these tests must stay in this order. A mask of x and width gives {x, width}; seven
    // possible bits bound the array.
    int n = 0;
    if (r.value_mask & XCB_CONFIG_WINDOW_X) values[n++] = static_cast<uint32_t>(r.x);
    if (r.value_mask & XCB_CONFIG_WINDOW_Y) values[n++] = static_cast<uint32_t>(r.y);
    if (r.value_mask & XCB_CONFIG_WINDOW_WIDTH) values[n++] = r.width;
    if (r.value_mask & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = r.height;
    if (r.value_mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values[n++] = r.border_width;
    if (r.value_mask & XCB_CONFIG_WINDOW_SIBLING) values[n++] = r.sibling;
    if (r.value_mask & XCB_CONFIG_WINDOW_STACK_MODE) values[n++] = r.stack_mode;
    xcb_configure_window(c_, r.window, r.value_mask, values);
    // Applied by the server before anyone hears of it.
    syncWithServer(c_);
    // Taken only after the round trip, so a listed window has already been configured and the
    // test's thread is not blocked meanwhile.
    std::lock_guard<std::mutex> g(mutex_);
    configured_.push_back(r.window);
}

// The window is never mapped; it exists to carry its pid and to appear in the list. clients_ has
// no lock, because the event thread does not touch it.
xcb_window_t FakeWindowManager::addClient(uint32_t pid) {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, internAtom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    clients_.push_back(w);
    // The whole list is rewritten each time, oldest client first.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, internAtom(c_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                        static_cast<uint32_t>(clients_.size()), clients_.data());
    // A round trip, not a flush: the server has applied the properties before another client looks.
    syncWithServer(c_);
    return w;
}

// Changes only the property on the root; the input focus stays where it is.
void FakeWindowManager::setActive(xcb_window_t w) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, activeAtom, XCB_ATOM_WINDOW, 32, 1, &w);
    syncWithServer(c_);
}

// Requests come out oldest first, one per call, and one that is already queued is returned without
// waiting.
std::optional<xcb_client_message_event_t> FakeWindowManager::nextActivationRequest(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    if (!changed_.wait_for(l, timeout, [&] { return !activationRequests_.empty(); })) return std::nullopt;
    auto request = activationRequests_.front();
    activationRequests_.pop_front();
    return request;
}

// Returns a copy made under the lock, since the event thread may append at any moment.
std::vector<xcb_window_t> FakeWindowManager::mappedWindows() {
    std::lock_guard<std::mutex> g(mutex_);
    return mapped_;
}

std::vector<xcb_window_t> FakeWindowManager::configuredWindows() {
    std::lock_guard<std::mutex> g(mutex_);
    return configured_;
}

// On a failed connection window_ stays 0 and neither the focus nor the active window is touched.
FocusedWindow::FocusedWindow(const std::string& display, FakeWindowManager& wm, int x, int y, int width, int height) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // The values follow the order of their mask bits: background pixel, then event mask.
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const char name[] = "Ordinary Window";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof name - 1, name);
    xcb_map_window(c_, window_);
    syncWithServer(c_);
    // The manager maps it on its own thread; focus can only be given to a viewable window.
    for (int i = 0; i < 500; ++i) {
        auto attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        if (viewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    syncWithServer(c_);
    wm.setActive(window_);
}

// Closing the connection makes the server destroy the window as well.
FocusedWindow::~FocusedWindow() { xcb_disconnect(c_); }

// Compares with this window exactly, so focus on a child window would not count.
bool FocusedWindow::hasFocus() {
    auto reply = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    const bool focused = reply && reply->focus == window_;
    free(reply);
    return focused;
}

std::vector<std::pair<int, int>> FocusedWindow::presses() { return takeButtonPresses(c_, window_); }

std::vector<std::pair<int, int>> takeButtonPresses(xcb_connection_t* c, xcb_window_t window) {
    // Presses that the server had already sent come before the reply, so after it they are all in
    // the local queue and the loop does not need to wait.
    syncWithServer(c);
    std::vector<std::pair<int, int>> out;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
            auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
            // The connection may have selected presses on other windows too; those are dropped as
            // well.
            if (b->event == window) out.emplace_back(b->root_x, b->root_y);
        }
        free(e);
    }
    return out;
}

// Looks at direct children of the root only and does not check whether they are mapped. Windows
// without a name are left out, and a failed connection gives an empty list.
std::vector<std::string> topLevelWindowNames(const std::string& display) {
    std::vector<std::string> names;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return names;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto property = xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
            if (property) {
                const int length = xcb_get_property_value_length(property);
                if (length > 0) {
                    names.emplace_back(static_cast<const char*>(xcb_get_property_value(property)),
                                       static_cast<size_t>(length));
                }
                free(property);
            }
        }
        free(tree);
    }
    xcb_disconnect(c);
    return names;
}

namespace {

// Reads at most 256 four-byte units, so 1024 bytes of the name. The data has no terminating zero,
// hence the explicit length. A window that is unnamed or already gone gives an empty string.
std::string windowName(xcb_connection_t* c, xcb_window_t w) {
    auto* property = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string name;
    if (property) {
        const int length = xcb_get_property_value_length(property);
        if (length > 0)
            name.assign(static_cast<const char*>(xcb_get_property_value(property)), static_cast<size_t>(length));
        free(property);
    }
    return name;
}

}  // namespace

// The server lists children in stacking order, which the result keeps. An empty `namePart` matches
// every viewable window, even an unnamed one.
std::vector<ScreenWindow> viewableWindowsNamed(const std::string& display, const std::string& namePart) {
    std::vector<ScreenWindow> found;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return found;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t w = children[i];
            auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (!viewable || windowName(c, w).find(namePart) == std::string::npos) continue;
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
            // A window can vanish between the calls; a missing reply just leaves it out.
            if (geometry) found.push_back({w, geometry->x, geometry->y, geometry->width, geometry->height});
            free(geometry);
        }
        free(tree);
    }
    xcb_disconnect(c);
    return found;
}

// The result stays empty when the connection fails, no image comes back or the pixel format is not
// the one handled below. For 320x240 the size check expects 307200 bytes.
Screenshot captureScreen(const std::string& display) {
    Screenshot shot;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return shot;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    auto* image = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                                    screen->width_in_pixels, screen->height_in_pixels, ~0u),
                                      nullptr);
    // A 24-bit screen keeps each pixel in 32 bits, in the server's byte order (Xvfb: the machine's).
    if (image && image->depth == 24 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
        static_cast<size_t>(xcb_get_image_data_length(image)) ==
            size_t{4} * screen->width_in_pixels * screen->height_in_pixels) {
        shot.width = screen->width_in_pixels;
        shot.height = screen->height_in_pixels;
        shot.pixels.resize(static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height));
        std::memcpy(shot.pixels.data(), xcb_get_image_data(image), shot.pixels.size() * 4);
        // The fourth byte of each pixel carries no colour, so it is cleared to let pixels be
        // compared directly with 0xRRGGBB values.
        for (auto& p : shot.pixels) p &= 0xFFFFFFu;
    }
    free(image);
    xcb_disconnect(c);
    return shot;
}

// Writes a plain PPM file beside the target, has the convert program turn it into a PNG and then
// deletes it.
bool Screenshot::savePng(const std::string& path) const {
    if (empty()) return false;
    const std::string ppm = path + ".ppm";
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (uint32_t p : pixels) {
            // 0x112233 is written as the bytes 11 22 33, the red, green, blue order of PPM
            // whatever the machine's byte order.
            const char rgb[3] = {static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                                 static_cast<char>(p & 0xFF)};
            out.write(rgb, 3);
        }
        if (!out) return false;
    }
    std::string in = ppm;
    // The prefix fixes the output format, whatever ending `path` has.
    std::string outArg = "png:" + path;
    std::vector<char*> argv = {const_cast<char*>("convert"), in.data(), outArg.data(), nullptr};
    pid_t pid = -1;
    bool saved = false;
    if (posix_spawnp(&pid, "convert", nullptr, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Being killed by a signal counts as failure, just like a nonzero exit code.
        saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::remove(ppm.c_str());
    return saved;
}

}  // namespace pill::test
