#include "Overlay/DesktopApplication.h"

#include <QApplication>

#include "Overlay/QtMainLoopDriver.h"
#include "Overlay/ToolkitApplication.h"

namespace pill {

DesktopApplication::DesktopApplication(const std::string& programPath)
    // The platform named on the command line wins over QT_QPA_PLATFORM, which the desktop may have set to
    // "wayland"; the variable itself is left alone for the programs the helper starts.
    : arguments_{programPath, "-platform", "xcb"} {
    for (auto& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(arguments_.size());
    application_ = makeToolkitApplication(argc_, argv_.data());
    // The helper ends through its own termination, never because a window of it closed.
    QApplication::setQuitOnLastWindowClosed(false);
}

DesktopApplication::~DesktopApplication() = default;

void DesktopApplication::run(MainLoop& loop) { QtMainLoopDriver(loop).run(); }

}  // namespace pill
