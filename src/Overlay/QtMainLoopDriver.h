#pragma once
// Serves the main loop from Qt's event loop, so that the overlay's widgets and the application core share
// the main thread: jobs posted from other threads, watched descriptors (SIGTERM's signal descriptor) and
// the loop's one-shot timers run on it in the order MainLoop::run() gives them, between Qt's own events.
//
// Nothing polls: the loop's wake descriptor and each watched descriptor have a socket notifier, and one
// single-shot timer is armed for the next timer deadline (on the loop's clock, so a test clock that jumps
// wakes it through the wake descriptor). MainLoop::quit() ends run(); nothing of the loop runs after it.
//
// Main thread only; needs a QCoreApplication (or QApplication).
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "Platform/MainLoop.h"

class QEventLoop;
class QSocketNotifier;

namespace pill {

class QtMainLoopDriver {
public:
    explicit QtMainLoopDriver(MainLoop& loop);
    ~QtMainLoopDriver();
    QtMainLoopDriver(const QtMainLoopDriver&) = delete;
    QtMainLoopDriver& operator=(const QtMainLoopDriver&) = delete;

    // Runs Qt's event loop until the main loop quits; returns at once when it already has. Should Qt's
    // loop end first (the application object was told to exit), the main loop goes on without it.
    void run();
    // Whether work of the loop is running now (Qt's events are then being handled from inside it).
    bool isServing() const { return serving_; }

private:
    // Runs loop work, then follows the loop: its watch list, its next deadline, its end.
    void serve(const std::function<void()>& work);
    void follow();
    void syncWatched();
    void armTimer();
    void setNotifiersEnabled(bool enabled);

    MainLoop& loop_;
    QObject context_;  // every connection of the driver dies with it
    QTimer timer_;
    QEventLoop* eventLoop_ = nullptr;
    std::unique_ptr<QSocketNotifier> wake_;
    std::map<int, std::unique_ptr<QSocketNotifier>> watched_;
    uint64_t watchedGeneration_ = 0;
    bool watchedSynced_ = false;
    // A job of the loop that spins a nested Qt loop (a modal menu, say) must not see the loop's work run
    // inside it: the notifiers rest until the job returns.
    bool serving_ = false;
    bool resting_ = false;
};

}  // namespace pill
