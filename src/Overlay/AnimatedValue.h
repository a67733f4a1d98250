#pragma once
// One number that moves towards a target along an OverlayAnimation, read at any time `now` (seconds on the
// overlay's clock). A spring re-targeted while it moves starts from where it is with the velocity it has,
// so value and slope stay continuous; a timing curve re-targeted starts its curve afresh from the current
// value. A plain value: main thread, nothing of its own runs.
#include "Overlay/OverlayAnimation.h"

namespace pill {

class AnimatedValue {
public:
    explicit AnimatedValue(double value = 0) : from_(value), target_(value) {}

    // Jumps to `value` and stops any animation.
    void setImmediately(double value);
    void animateTo(double target, const OverlayAnimation& animation, double now);

    double value(double now) const;
    double velocity(double now) const;
    double target() const { return target_; }
    // Still moving at `now` (a delayed start counts as moving).
    bool isAnimating(double now) const;

private:
    double timingFraction(double now) const;

    OverlayAnimation animation_;
    bool animating_ = false;
    double start_ = 0;     // when the animation was asked for; it moves from start_ + delay
    double from_ = 0;      // value at the start
    double velocity0_ = 0; // velocity at the start (springs)
    double target_ = 0;
};

}  // namespace pill
