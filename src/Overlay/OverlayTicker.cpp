#include "Overlay/OverlayTicker.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pill {

OverlayTicker::OverlayTicker(Clock& clock, Drive drive, QObject* parent)
    : QObject(parent), clock_(clock), drive_(drive) {
    frameTimer_.setTimerType(Qt::PreciseTimer);
    frameTimer_.setInterval(static_cast<int>(std::lround(frameInterval * 1000)));
    deadlineTimer_.setTimerType(Qt::PreciseTimer);
    deadlineTimer_.setSingleShot(true);
    connect(&frameTimer_, &QTimer::timeout, this, [this] {
        runFrame();
        rearm();
    });
    connect(&deadlineTimer_, &QTimer::timeout, this, [this] {
        runDueTimers();
        rearm();
    });
}

OverlayTicker::~OverlayTicker() = default;

double OverlayTicker::now() const { return static_cast<double>(clock_.uptimeMs()) / 1000.0; }
double OverlayTicker::epochSeconds() const { return static_cast<double>(clock_.epochMs()) / 1000.0; }

OverlayTicker::Id OverlayTicker::after(double seconds, QObject* context, std::function<void()> job) {
    const Id id = nextId_++;
    timers_[id] = Timer{now() + std::max(seconds, 0.0), 0, context, context != nullptr, std::move(job)};
    rearm();
    return id;
}

OverlayTicker::Id OverlayTicker::every(double seconds, QObject* context, std::function<void()> job) {
    const Id id = nextId_++;
    const double interval = std::max(seconds, 0.001);
    timers_[id] = Timer{now() + interval, interval, context, context != nullptr, std::move(job)};
    rearm();
    return id;
}

OverlayTicker::Id OverlayTicker::onFrames(QObject* context, std::function<void(double)> frame) {
    const Id id = nextId_++;
    frames_[id] = FrameClient{context, context != nullptr, std::move(frame)};
    rearm();
    return id;
}

void OverlayTicker::cancel(Id id) {
    timers_.erase(id);
    frames_.erase(id);
    rearm();
}

void OverlayTicker::dropDeadContexts() {
    std::erase_if(timers_, [](const auto& e) { return e.second.hasContext && !e.second.context; });
    std::erase_if(frames_, [](const auto& e) { return e.second.hasContext && !e.second.context; });
}

bool OverlayTicker::hasFrameClients() const {
    return std::any_of(frames_.begin(), frames_.end(),
                       [](const auto& e) { return !e.second.hasContext || e.second.context; });
}

bool OverlayTicker::hasTimers() const {
    return std::any_of(timers_.begin(), timers_.end(),
                       [](const auto& e) { return !e.second.hasContext || e.second.context; });
}

bool OverlayTicker::isTicking() const { return frameTimer_.isActive() || deadlineTimer_.isActive(); }

void OverlayTicker::runDueTimers() {
    // One at a time, earliest first, looking again after each job: a job may add or cancel timers.
    for (;;) {
        dropDeadContexts();
        const double t = now();
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.deadline <= t + 1e-9 && (due == timers_.end() || it->second.deadline < due->second.deadline)) {
                due = it;
            }
        }
        if (due == timers_.end()) return;
        std::function<void()> job = due->second.job;
        if (due->second.interval > 0) {
            due->second.deadline += due->second.interval;
        } else {
            timers_.erase(due);
        }
        job();
    }
}

void OverlayTicker::runFrame() {
    dropDeadContexts();
    const double t = now();
    std::vector<Id> ids;
    ids.reserve(frames_.size());
    for (const auto& e : frames_) ids.push_back(e.first);
    for (Id id : ids) {
        auto it = frames_.find(id);
        if (it == frames_.end() || (it->second.hasContext && !it->second.context)) continue;
        std::function<void(double)> frame = it->second.frame;
        frame(t);
    }
}

void OverlayTicker::pump() {
    runDueTimers();
    runFrame();
    rearm();
}

void OverlayTicker::rearm() {
    if (drive_ != Drive::realTimers) return;
    dropDeadContexts();
    if (frames_.empty()) {
        frameTimer_.stop();
    } else if (!frameTimer_.isActive()) {
        frameTimer_.start();
    }
    if (timers_.empty()) {
        deadlineTimer_.stop();
        return;
    }
    double next = timers_.begin()->second.deadline;
    for (const auto& e : timers_) next = std::min(next, e.second.deadline);
    const double waitMs = std::max(0.0, (next - now()) * 1000.0);
    deadlineTimer_.start(static_cast<int>(std::ceil(waitMs)));
}

}  // namespace pill
