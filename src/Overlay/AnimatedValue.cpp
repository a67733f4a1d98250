/*
 * Computes value and slope on demand from a stored start time, start value, start velocity and
 * target, so reading changes nothing. animateTo() samples the running animation before overwriting
 * it. The readers then measure time from start_ plus the delay: springs go through springStep() on
 * the displacement from the target, curves scale the distance by timingFraction().
 */
#include "Overlay/AnimatedValue.h"

#include <algorithm>
#include <cmath>

namespace pill {

void AnimatedValue::setImmediately(double value) {
    animating_ = false;
    from_ = value;
    target_ = value;
    velocity0_ = 0;
}

void AnimatedValue::animateTo(double target, const OverlayAnimation& animation, double now) {
    // Both must be read before any field changes, since they are computed from the old start,
    // target and animation.
    const double current = value(now);
    const double currentVelocity = velocity(now);
    from_ = current;
    velocity0_ = currentVelocity;
    target_ = target;
    animation_ = animation;
    start_ = now;
    animating_ = true;
    // With a delay but no duration the value instead holds at from_ and jumps once the delay has
    // passed.
    if (!animation.isSpring() && animation.duration <= 0 && animation.delay <= 0) setImmediately(target);
}

double AnimatedValue::timingFraction(double now) const {
    const double t = now - start_ - animation_.delay;
    if (t <= 0) return 0;
    // Testing the duration first also keeps the division below from dividing by zero.
    if (animation_.duration <= 0 || t >= animation_.duration) return 1;
    return timingCurveValue(animation_.x1, animation_.y1, animation_.x2, animation_.y2, t / animation_.duration);
}

double AnimatedValue::value(double now) const {
    if (!animating_) return target_;
    if (animation_.isSpring()) {
        const double t = now - start_ - animation_.delay;
        if (t <= 0) return from_;
        // The spring works relative to the target: going from 10 to 30 starts at -20, and a
        // displacement of -5 reads as 25.
        const SpringState s =
            springStep(animation_.response, animation_.dampingFraction, from_ - target_, velocity0_, t);
        if (s.settled(from_ - target_)) return target_;
        return target_ + s.displacement;
    }
    return from_ + (target_ - from_) * timingFraction(now);
}

double AnimatedValue::velocity(double now) const {
    if (!animating_) return 0;
    const double t = now - start_ - animation_.delay;
    if (t < 0) return 0;
    if (animation_.isSpring()) {
        const SpringState s =
            springStep(animation_.response, animation_.dampingFraction, from_ - target_, velocity0_, t);
        return s.settled(from_ - target_) ? 0 : s.velocity;
    }
    if (animation_.duration <= 0 || t >= animation_.duration) return 0;
    // The slope is a difference quotient over now ± h, cut to the curve's span, so at either end
    // it becomes one-sided.
    const double h = std::min(1e-4, animation_.duration / 100);
    const double lo = std::max(now - h, start_ + animation_.delay);
    const double hi = std::min(now + h, start_ + animation_.delay + animation_.duration);
    return hi > lo ? (value(hi) - value(lo)) / (hi - lo) : 0;
}

bool AnimatedValue::isAnimating(double now) const {
    if (!animating_) return false;
    const double t = now - start_ - animation_.delay;
    if (t < 0) return true;
    if (animation_.isSpring()) {
        return !springStep(animation_.response, animation_.dampingFraction, from_ - target_, velocity0_, t)
                    .settled(from_ - target_);
    }
    return t < animation_.duration;
}

}  // namespace pill
