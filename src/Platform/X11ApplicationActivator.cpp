/*
 * Finds a process's window and asks the window manager to activate it, over an X connection that
 * lasts for one call. isActive() and activate() both connect, look up the EWMH atoms by name and
 * read window lists and pids through property32(), whose empty result stands for every way a
 * property can be absent or of the wrong shape. activate() then sends its request to the root
 * window and waits for the server's verdict.
 */
#include "Platform/X11ApplicationActivator.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

namespace pill {

namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct Display {
    Connection connection;
    xcb_window_t root = 0;
};

std::optional<Display> connect(const std::string& name) {
    if (name.empty()) return std::nullopt;
    int screenNumber = 0;
    Connection connection(xcb_connect(name.c_str(), &screenNumber));
    // xcb_connect() reports failure through the connection's error state, not a null pointer, and
    // a failed connection must still be disconnected, which its owner does on return.
    if (!connection || xcb_connection_has_error(connection.get())) return std::nullopt;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // Steps to the screen that the display name selects: ":0.1" gives number 1 and so one step.
    // Running out of screens leaves `rem` at 0.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return std::nullopt;
    return Display{std::move(connection), screens.data->root};
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    // The 1 asks only for an atom that already exists; a name nobody has interned gives
    // XCB_ATOM_NONE, which property32() treats as an absent property.
    auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a property of the given type; nothing when it is absent or of another shape.
std::optional<std::vector<uint32_t>> property32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                                xcb_atom_t type) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // The length counts 32-bit units, so at most 65536 values are read and a longer list is cut
    // there.
    auto cookie = xcb_get_property(c, 0, window, name, type, 0, 1 << 16);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                          &std::free);
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The reply's length is in bytes: 12 bytes are 3 values. They are copied out because the reply
    // is freed on return.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + count);
}

std::optional<uint32_t> windowPid(xcb_connection_t* c, xcb_window_t window, xcb_atom_t pidAtom) {
    auto values = property32(c, window, pidAtom, XCB_ATOM_CARDINAL);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
}

}  // namespace

X11ApplicationActivator X11ApplicationActivator::forEnvironment() {
    const char* display = std::getenv("DISPLAY");
    return X11ApplicationActivator(display ? display : "");
}

bool X11ApplicationActivator::isActive(int pid) {
    auto display = connect(displayName_);
    if (!display) return false;
    xcb_connection_t* c = display->connection.get();
    auto active = property32(c, display->root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // A manager may keep the property while no window is active and set it to none.
    if (!active || active->empty() || active->front() == XCB_WINDOW_NONE) return false;
    auto owner = windowPid(c, active->front(), atom(c, "_NET_WM_PID"));
    return owner && static_cast<int>(*owner) == pid;
}

bool X11ApplicationActivator::activate(int pid) {
    if (pid <= 0) return false;
    auto display = connect(displayName_);
    if (!display) return false;
    xcb_connection_t* c = display->connection.get();
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    const xcb_atom_t activeAtom = atom(c, "_NET_ACTIVE_WINDOW");
    // Bottom to top where the manager keeps that order: the last match is the process's top-most window.
    auto clients = property32(c, display->root, atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    // This list is not in stacking order, so with several windows of the process the last one
    // listed is taken, whichever is on top.
    if (!clients) clients = property32(c, display->root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!clients || activeAtom == XCB_ATOM_NONE) return false;  // no EWMH window manager
    xcb_window_t target = XCB_WINDOW_NONE;
    for (uint32_t window : *clients) {
        // Each window costs a round trip to the server; one that has closed since the list was
        // read gives no pid and is passed over.
        auto owner = windowPid(c, window, pidAtom);
        if (owner && static_cast<int>(*owner) == pid) target = window;
    }
    if (target == XCB_WINDOW_NONE) return false;

    auto current = property32(c, display->root, activeAtom, XCB_ATOM_WINDOW);
    xcb_client_message_event_t message;
    // The event goes out as raw bytes, so the data words not set below must be zero.
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target;
    message.type = activeAtom;
    message.data.data32[0] = 2;  // source: a pager, i.e. on the user's direct request
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Names the window active until now; when that cannot be read the request still goes out, with
    // none.
    message.data.data32[2] = current && !current->empty() ? current->front() : static_cast<uint32_t>(XCB_WINDOW_NONE);
    // The two masks direct the event to clients that watch the root's substructure, as a window
    // manager does.
    auto cookie = xcb_send_event_checked(
        c, 0, display->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
    // Waits until the server has handled the request. Success means that the event was accepted,
    // not that the manager has raised the window.
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(c, cookie), &std::free);
    return !error && !xcb_connection_has_error(c);
}

}  // namespace pill
