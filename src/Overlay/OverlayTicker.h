#pragma once
// The overlay's one clock: every animation, countdown and delay of the overlay reads its time here and
// runs from here, so tests step a ManualClock and pump instead of sleeping.
//
// Two kinds of work: timers (once after a delay, or repeating) and frame clients (called once per display
// frame, about 60 a second, while registered; a client unregisters as soon as nothing of it moves). Each
// names a context object and is dropped when that object is destroyed. With Drive::realTimers one precise
// frame timer runs only while a frame client exists and one single-shot timer waits for the nearest
// deadline: an overlay with nothing moving runs no timer at all. With Drive::manual nothing runs by itself:
// pump() runs what is due at the clock's current time, then one frame.
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>

#include "Platform/Clock.h"

namespace pill {

class OverlayTicker final : public QObject {
    Q_OBJECT
public:
    enum class Drive { realTimers, manual };
    using Id = uint64_t;
    static constexpr double frameInterval = 1.0 / 60;

    OverlayTicker(Clock& clock, Drive drive, QObject* parent = nullptr);
    ~OverlayTicker() override;

    // Monotonic seconds (stopping during suspend), and wall-clock seconds since 1970.
    double now() const;
    double epochSeconds() const;

    Id after(double seconds, QObject* context, std::function<void()> job);
    Id every(double seconds, QObject* context, std::function<void()> job);
    Id onFrames(QObject* context, std::function<void(double now)> frame);
    // Cancels a timer or removes a frame client; unknown or finished ids are ignored.
    void cancel(Id id);

    bool hasFrameClients() const;
    bool hasTimers() const;
    bool isIdle() const { return !hasFrameClients() && !hasTimers(); }
    // Whether a real timer is armed right now (false in manual drive).
    bool isTicking() const;

    // Runs the timers that are due (in deadline order; a repeating one as many times as it fell due), then
    // one frame of every frame client.
    void pump();

private:
    struct Timer {
        double deadline;
        double interval;  // 0 for a one-shot
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> job;
    };
    struct FrameClient {
        QPointer<QObject> context;
        bool hasContext;
        std::function<void(double)> frame;
    };
    void runDueTimers();
    void runFrame();
    void rearm();
    void dropDeadContexts();

    Clock& clock_;
    Drive drive_;
    Id nextId_ = 1;
    std::map<Id, Timer> timers_;
    std::map<Id, FrameClient> frames_;
    QTimer frameTimer_;
    QTimer deadlineTimer_;
};

}  // namespace pill
