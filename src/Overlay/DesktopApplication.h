#pragma once
// The toolkit's application object of the running helper, made once an X display was found reachable
// (X11Display): always on Qt's X11 platform, also under a Wayland session through its X11 compatibility,
// since a Wayland client can neither place its window nor keep it above the others. Its event loop then
// serves the main loop (QtMainLoopDriver). The overlay panel is made while it lives and released first.
//
// Qt writes its own messages to standard error, never to standard output (which, for the host's
// standard input/output link, main() has already pointed at standard error anyway).
//
// Main thread only; one per process.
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

    // Runs Qt's event loop, serving `loop` on it, until `loop` quits.
    void run(MainLoop& loop);

private:
    // Qt keeps argc and argv for the application's life.
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    int argc_ = 0;
    std::unique_ptr<QApplication> application_;
};

}  // namespace pill
