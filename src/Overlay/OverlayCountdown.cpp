#include "Overlay/OverlayCountdown.h"

namespace pill {

OverlayCountdown::OverlayCountdown(OverlayTicker& ticker, double totalSeconds, double intervalSeconds,
                                   QObject* parent)
    : QObject(parent), ticker_(ticker), total_(totalSeconds), interval_(intervalSeconds) {}

OverlayCountdown::~OverlayCountdown() { stopTimer(); }

void OverlayCountdown::appear() {
    progress_ = 1;
    didAutoDismiss_ = false;
    active_ = true;
    ticks_ = 0;
    stopTimer();
    timer_ = ticker_.every(interval_, this, [this] { tick(); });
    if (onProgress) onProgress(progress_);
}

void OverlayCountdown::disappear() {
    stopTimer();
    active_ = false;
    didAutoDismiss_ = false;
    progress_ = 1;
    if (onProgress) onProgress(progress_);
}

void OverlayCountdown::freeze() {
    active_ = false;
    stopTimer();
}

void OverlayCountdown::stopTimer() {
    if (timer_) ticker_.cancel(timer_);
    timer_ = 0;
}

void OverlayCountdown::tick() {
    if (!active_ || didAutoDismiss_) return;
    ++ticks_;
    progress_ -= interval_ / total_;
    // Summing 0.002 five hundred times leaves a rounding error of about 1e-15 above zero; the countdown
    // is over on the tick that was meant to reach zero.
    constexpr double roundingSlack = 1e-9;
    if (progress_ <= roundingSlack) {
        progress_ = 0;
        didAutoDismiss_ = true;
        stopTimer();
        if (onProgress) onProgress(progress_);
        if (onExpired) onExpired();
        return;
    }
    if (onProgress) onProgress(progress_);
}

}  // namespace pill
