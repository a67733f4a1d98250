#pragma once
// The screens' countdown: from a full bar (1) down by interval / total on every tick of the overlay's
// ticker; the tick that takes it to zero or below sets it to 0 and calls onExpired, once. It ticks only
// between appear() and disappear() and while not frozen; disappear() resets it to a full, idle bar. The
// ticker's timers run in the main event loop, so an open menu does not stop them. Main thread only.
#include <QObject>

#include <functional>

#include "Overlay/OverlayTicker.h"

namespace pill {

class OverlayCountdown final : public QObject {
    Q_OBJECT
public:
    OverlayCountdown(OverlayTicker& ticker, double totalSeconds, double intervalSeconds, QObject* parent);
    ~OverlayCountdown() override;

    std::function<void(double progress)> onProgress;
    std::function<void()> onExpired;

    void appear();
    void disappear();
    // Stops where it is; the bar keeps showing that fraction and nothing more is called.
    void freeze();

    double progress() const { return progress_; }
    bool isActive() const { return active_; }
    bool didAutoDismiss() const { return didAutoDismiss_; }
    int ticks() const { return ticks_; }

private:
    void tick();
    void stopTimer();

    OverlayTicker& ticker_;
    double total_;
    double interval_;
    double progress_ = 1;
    bool active_ = false;
    bool didAutoDismiss_ = false;
    int ticks_ = 0;
    OverlayTicker::Id timer_ = 0;
};

}  // namespace pill
