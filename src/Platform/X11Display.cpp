#include "Platform/X11Display.h"

#include <cstdlib>

#include <xcb/xcb.h>

namespace pill {

X11Display X11Display::check(const std::optional<std::string>& display) {
    X11Display result;
    if (!display || display->empty()) {
        result.reason = "DISPLAY is not set";
        return result;
    }
    result.name = *display;
    xcb_connection_t* connection = xcb_connect(display->c_str(), nullptr);
    // xcb_connect never returns null: a failed connection is an object in an error state.
    const int error = connection ? xcb_connection_has_error(connection) : XCB_CONN_ERROR;
    if (connection) xcb_disconnect(connection);
    if (error == 0) {
        result.reachable = true;
    } else {
        result.reason = "cannot connect to the X server at " + *display;
    }
    return result;
}

X11Display X11Display::fromEnvironment() {
    const char* display = std::getenv("DISPLAY");
    return check(display ? std::optional<std::string>(display) : std::nullopt);
}

}  // namespace pill
