#include "Platform/X11Display.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <xcb/xcb.h>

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
    struct Attempt {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<int> error;
    };
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, name = *display] {
        xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
        // xcb_connect never returns null: a failed connection is an object in an error state.
        const int error = connection ? xcb_connection_has_error(connection) : XCB_CONN_ERROR;
        if (connection) xcb_disconnect(connection);
        std::lock_guard<std::mutex> lock(attempt->mutex);
        attempt->error = error;
        attempt->answered.notify_all();
    }).detach();
    const uint64_t wakeListener = clock.addWakeListener([attempt] {
        std::lock_guard<std::mutex> lock(attempt->mutex);
        attempt->answered.notify_all();
    });
    const int64_t deadline = clock.uptimeMs() + answerWaitMs;
    std::optional<int> error;
    {
        std::unique_lock<std::mutex> lock(attempt->mutex);
        while (!attempt->error && clock.uptimeMs() < deadline) clock.waitUntil(attempt->answered, lock, deadline);
        error = attempt->error;
    }
    clock.removeWakeListener(wakeListener);
    if (!error) {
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
