#pragma once
// The toolkit's application object of the running helper, made once an X display was found reachable
// (X11Display): always on Qt's X11 platform, also under a Wayland session through its X11 compatibility,
// since a Wayland client can neither place its window nor keep it above the others. Its event loop then
// serves the main loop (QtMainLoopDriver). The overlay panel is made while it lives and released first.
//
// Qt's own messages go to standard error as log lines that never wait long on a reader (ToolkitMessages),
// never to standard output (which, for the host's standard input/output link, main() has already pointed
// at standard error anyway).
//
// Qt's X11 platform ends the process with exit(1) when its connection to the X server breaks (the server
// crashed, was restarted, or a remote display dropped). It first says so in a warning on the main thread,
// and there the helper takes over: the event loop is left for good, from inside Qt, and nothing of Qt runs
// again; its objects, the overlay's included, are never destroyed and its timers never fire.
//
// Main thread only; one per process.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/MainLoop.h"

class QApplication;

namespace pill {

class DesktopApplication {
public:
    explicit DesktopApplication(const std::string& programPath);
    ~DesktopApplication();
    DesktopApplication(const DesktopApplication&) = delete;
    DesktopApplication& operator=(const DesktopApplication&) = delete;

    // Runs Qt's event loop, serving `loop` on it, until `loop` quits. Should the connection to the X server
    // break meanwhile, calls `displayLost` with xcb's error for it, from inside Qt on this thread, where
    // displayLost() is already true: it must never return (Qt would end the process), and the helper runs
    // and ends from there without the toolkit. An empty one leaves the process to Qt's exit.
    void run(MainLoop& loop, const std::function<void(int connectionError)>& displayLost);

    // The X server was lost while the loop ran: from then on nothing may call Qt. Main thread only.
    static bool displayLost();

private:
    // Qt keeps argc and argv for the application's life.
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;
    std::unique_ptr<QApplication> application_;
};

}  // namespace pill
