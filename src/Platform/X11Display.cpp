#include "Platform/X11Display.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <xcb/xcb.h>

#include "Platform/Semaphore.h"

namespace pill {

X11Display X11Display::check(const std::optional<std::string>& display, Clock& clock, int64_t answerWaitMs) {
    X11Display result;
    if (!display || display->empty()) {
        result.reason = "DISPLAY is not set";
        return result;
    }
    result.name = *display;
    // xcb_connect waits for the server's first answer without a limit: a server that takes the connection
    // and never answers (a stopped or hung one) would hold the helper before it serves anything, with its
    // termination signals not yet read. The connection is tried on a thread of its own, which is left
    // behind when the wait runs out.
    auto error = std::make_shared<std::atomic<int>>(XCB_CONN_ERROR);
    const bool answered = waitForCompletion(clock, answerWaitMs, [&](std::function<void()> done) {
        std::thread([error, done = std::move(done), name = *display] {
            xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
            // xcb_connect never returns null: a failed connection is an object in an error state.
            *error = connection ? xcb_connection_has_error(connection) : XCB_CONN_ERROR;
            if (connection) xcb_disconnect(connection);
            done();
        }).detach();
    });
    if (!answered) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(answerWaitMs) / 1000.0);
        result.reason = "the X server at " + *display + " did not answer within " + seconds + " s";
    } else if (*error == 0) {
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
