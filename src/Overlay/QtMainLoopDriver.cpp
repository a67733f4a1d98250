/*
 * Lets Qt's event loop wake the main loop's work. A timer or socket notifier fires, serve() runs
 * the work, and follow() then brings the notifiers and the timer in line with what that work
 * changed, or ends the event loop once the main loop has quit. Work that arrives while other work
 * is still on the stack is not run but left for after the outer call.
 */
#include "Overlay/QtMainLoopDriver.h"

#include <QEventLoop>
#include <QSocketNotifier>

#include <algorithm>
#include <climits>

namespace pill {

QtMainLoopDriver::QtMainLoopDriver(MainLoop& loop) : loop_(loop) {
    timer_.setSingleShot(true);
    // Coarse timers may fire up to 5 % late; the loop's timers are due at their deadline.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { serve([this] { loop_.runPending(); }); });
}

QtMainLoopDriver::~QtMainLoopDriver() = default;

void QtMainLoopDriver::run() {
    if (loop_.hasQuit()) return;
    MainLoop::DrivenScope scope(loop_);
    QEventLoop eventLoop;
    eventLoop_ = &eventLoop;
    wake_ = std::make_unique<QSocketNotifier>(loop_.wakeFd(), QSocketNotifier::Read);
    QObject::connect(wake_.get(), &QSocketNotifier::activated, &context_,
                     [this] { serve([this] { loop_.runPending(); }); });
    watchedSynced_ = false;
    // What was posted before the loop started runs first.
    serve([this] { loop_.runPending(); });
    // That first work may have quit the loop already, and exec() would not heed an exit() called
    // before it started.
    if (!loop_.hasQuit()) eventLoop.exec();
    eventLoop_ = nullptr;
    timer_.stop();
    watched_.clear();
    wake_.reset();
    if (!loop_.hasQuit()) loop_.run();
}

void QtMainLoopDriver::serve(const std::function<void()>& work) {
    // Reached from a Qt loop nested inside work(). An unread descriptor would fire its notifier
    // over and over, so the notifiers are switched off; the outer call switches them on again, and
    // its follow() re-arms a timer that ran out meanwhile.
    if (serving_) {
        setNotifiersEnabled(false);
        resting_ = true;
        return;
    }
    serving_ = true;
    work();
    serving_ = false;
    if (resting_) {
        resting_ = false;
        setNotifiersEnabled(true);
    }
    follow();
}

void QtMainLoopDriver::follow() {
    if (loop_.hasQuit()) {
        timer_.stop();
        setNotifiersEnabled(false);
        if (eventLoop_) eventLoop_->exit(0);
        return;
    }
    syncWatched();
    armTimer();
}

void QtMainLoopDriver::syncWatched() {
    const uint64_t generation = loop_.watchGeneration();
    if (watchedSynced_ && generation == watchedGeneration_) return;
    watchedSynced_ = true;
    watchedGeneration_ = generation;
    const std::vector<int> fds = loop_.watchedFds();
    for (auto it = watched_.begin(); it != watched_.end();) {
        if (std::find(fds.begin(), fds.end(), it->first) == fds.end()) {
            it = watched_.erase(it);
        } else {
            ++it;
        }
    }
    for (int fd : fds) {
        if (watched_.count(fd)) continue;
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &context_,
                         [this, fd] { serve([this, fd] { loop_.runWatched(fd); }); });
        watched_.emplace(fd, std::move(notifier));
    }
}

void QtMainLoopDriver::armTimer() {
    const auto deadline = loop_.nextDeadline();
    if (!deadline) {
        timer_.stop();
        return;
    }
    // An overdue deadline fires at once: due at 5000 with the clock at 5200, -200 becomes 0. One
    // further off than INT_MAX ms wakes early, and follow() arms the timer for the rest.
    const int64_t delay = std::clamp<int64_t>(*deadline - loop_.clock().uptimeMs(), 0, INT_MAX);
    timer_.start(static_cast<int>(delay));
}

void QtMainLoopDriver::setNotifiersEnabled(bool enabled) {
    if (wake_) wake_->setEnabled(enabled);
    for (auto& entry : watched_) entry.second->setEnabled(enabled);
}

}  // namespace pill
