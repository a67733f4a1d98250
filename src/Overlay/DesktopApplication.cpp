#include "Overlay/DesktopApplication.h"

#include <QApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <atomic>
#include <thread>

#include "Overlay/QtMainLoopDriver.h"
#include "Overlay/ToolkitApplication.h"
#include "Overlay/ToolkitMessages.h"

namespace pill {

namespace {

// What Qt's X11 platform says, on the main thread, when it finds its connection to the X server broken,
// just before it ends the process with exit(1).
constexpr const char* kBrokenConnectionWarning = "The X11 connection broke";

QtMessageHandler previousHandler = nullptr;

// The running event loop, as the message handler sees it. Only the thread that runs it reads more than
// `thread`.
struct DisplayWatch {
    std::atomic<std::thread::id> thread{};
    xcb_connection_t* connection = nullptr;
    QtMainLoopDriver* driver = nullptr;
    const std::function<void(int)>* displayLost = nullptr;
};
DisplayWatch watch;
bool lost = false;

void handleToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Qt's own line stays in the log (or is dropped as any log line is), whatever follows.
    logToolkitMessage(previousHandler, type, context, message);
    if (type != QtWarningMsg || std::this_thread::get_id() != watch.thread.load()) return;
    if (!message.startsWith(QLatin1String(kBrokenConnectionWarning)) || watch.connection == nullptr) return;
    const int error = xcb_connection_has_error(watch.connection);
    // A loop job that spun Qt's events itself is halfway through: the main loop cannot be taken over from
    // inside it, and Qt's exit (with the helper's ending before it) goes ahead.
    if (error == 0 || watch.driver->isServing() || !*watch.displayLost) return;
    lost = true;
    watch.thread.store(std::thread::id{});
    (*watch.displayLost)(error);
}

}  // namespace

DesktopApplication::DesktopApplication(const std::string& programPath)
    // The platform named on the command line wins over QT_QPA_PLATFORM, which the desktop may have set to
    // "wayland"; the variable itself is left alone for the programs the helper starts.
    : arguments_{programPath, "-platform", "xcb"} {
    for (auto& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(arguments_.size());
    // Before Qt starts a thread of its own that could log: the previous handler is set by then.
    previousHandler = qInstallMessageHandler(handleToolkitMessage);
    application_ = makeToolkitApplication(argc_, argv_.data());
    // The helper ends through its own termination, never because a window of it closed.
    QApplication::setQuitOnLastWindowClosed(false);
}

DesktopApplication::~DesktopApplication() {
    application_.reset();
    // The previous handler stays known: a thread of Qt's may still be on its way through this one.
    qInstallMessageHandler(previousHandler);
}

void DesktopApplication::run(MainLoop& loop, const std::function<void(int)>& displayLost) {
    QtMainLoopDriver driver(loop);
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    watch.connection = x11 ? x11->connection() : nullptr;
    watch.driver = &driver;
    watch.displayLost = &displayLost;
    watch.thread.store(std::this_thread::get_id());
    driver.run();
    watch.thread.store(std::thread::id{});
    watch.displayLost = nullptr;
    watch.driver = nullptr;
}

bool DesktopApplication::displayLost() { return lost; }

}  // namespace pill
