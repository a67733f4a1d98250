/*
 * Builds animation descriptions and evaluates them at a given time. The factory functions only
 * fill in a value; timingCurveValue() and springStep() do the arithmetic and keep nothing between
 * calls. A timing curve yields progress from 0 to 1, while a spring yields the distance still left
 * to its target together with a velocity, which settled() judges.
 */
#include "Overlay/OverlayAnimation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pill {

OverlayAnimation OverlayAnimation::spring(double response, double dampingFraction) {
    OverlayAnimation a;
    a.kind = Kind::spring;
    a.response = response;
    a.dampingFraction = dampingFraction;
    return a;
}

OverlayAnimation OverlayAnimation::bezier(double x1, double y1, double x2, double y2, double duration) {
    OverlayAnimation a;
    a.kind = Kind::timingCurve;
    a.x1 = x1;
    a.y1 = y1;
    a.x2 = x2;
    a.y2 = y2;
    a.duration = duration;
    return a;
}

// With control points (0,0) and (1,1), x and y are the same polynomial of s, so the value equals
// the elapsed fraction.
OverlayAnimation OverlayAnimation::linear(double duration) { return bezier(0, 0, 1, 1, duration); }

// The usual ease-out timing curve (0, 0, 0.58, 1).
OverlayAnimation OverlayAnimation::easeOut(double duration) { return bezier(0, 0, 0.58, 1, duration); }

// Replaces an earlier delay instead of adding to it, and leaves the original value unchanged.
OverlayAnimation OverlayAnimation::delayed(double seconds) const {
    OverlayAnimation a = *this;
    a.delay = seconds;
    return a;
}

double timingCurveValue(double x1, double y1, double x2, double y2, double time) {
    const double x = std::clamp(time, 0.0, 1.0);
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // Polynomial coefficients of B(s) = 3(1-s)^2 s p1 + 3(1-s) s^2 p2 + s^3.
    const double cx = 3 * x1, bx = 3 * (x2 - x1) - cx, ax = 1 - cx - bx;
    const double cy = 3 * y1, by = 3 * (y2 - y1) - cy, ay = 1 - cy - by;
    auto curveX = [&](double s) { return ((ax * s + bx) * s + cx) * s; };
    auto slopeX = [&](double s) { return (3 * ax * s + 2 * bx) * s + cx; };
    // Newton's method from s = x, then bisection when the slope is too flat to trust.
    double s = x;
    // Up to eight steps on curveX(s) = x; once s is found, the same s put into the y polynomial
    // gives the answer.
    for (int i = 0; i < 8; ++i) {
        const double err = curveX(s) - x;
        if (std::fabs(err) < 1e-9) return ((ay * s + by) * s + cy) * s;
        const double d = slopeX(s);
        // Dividing by a slope near zero would throw s far outside 0..1.
        if (std::fabs(d) < 1e-6) break;
        s -= err / d;
    }
    // Also reached when eight Newton steps were not enough. The halving relies on curveX rising
    // from 0 to 1, which holds while x1 and x2 lie in 0..1.
    double lo = 0, hi = 1;
    s = x;
    for (int i = 0; i < 60; ++i) {
        const double v = curveX(s);
        if (std::fabs(v - x) < 1e-9) break;
        if (v < x) lo = s; else hi = s;
        s = (lo + hi) / 2;
    }
    return ((ay * s + by) * s + cy) * s;
}

// Solves the damped spring in closed form, so the result depends only on t and not on the frame
// rate. The lower bound on response keeps omega finite.
SpringState springStep(double response, double dampingFraction, double x0, double v0, double t) {
    const double omega = 2 * std::numbers::pi / std::max(response, 1e-6);
    const double zeta = std::max(dampingFraction, 0.0);
    SpringState out;
    if (zeta < 1) {
        const double wd = omega * std::sqrt(1 - zeta * zeta);
        const double decay = std::exp(-zeta * omega * t);
        const double a = x0;
        // Chosen so that the velocity at t = 0 is v0: there b * wd - zeta * omega * x0 = v0.
        const double b = (v0 + zeta * omega * x0) / wd;
        const double c = std::cos(wd * t), s = std::sin(wd * t);
        out.displacement = decay * (a * c + b * s);
        out.velocity = decay * ((b * wd - zeta * omega * a) * c - (a * wd + zeta * omega * b) * s);
    } else if (zeta == 1) {
        // Critical damping needs its own formula, since wd would be 0 in the one above and b would
        // divide by it.
        const double decay = std::exp(-omega * t);
        const double a = x0;
        const double b = v0 + omega * x0;
        out.displacement = (a + b * t) * decay;
        out.velocity = (b - omega * (a + b * t)) * decay;
    } else {
        const double root = omega * std::sqrt(zeta * zeta - 1);
        const double r1 = -zeta * omega + root, r2 = -zeta * omega - root;
        // c1 and c2 solve c1 + c2 = x0 and c1 * r1 + c2 * r2 = v0.
        const double c2 = (v0 - r1 * x0) / (r2 - r1);
        const double c1 = x0 - c2;
        out.displacement = c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
        out.velocity = c1 * r1 * std::exp(r1 * t) + c2 * r2 * std::exp(r2 * t);
    }
    return out;
}

bool SpringState::settled(double scale) const {
    // Tolerances grow with the move but not below those for a scale of 1: a move of 200 settles
    // under 0.2 of displacement and 2 of velocity.
    const double s = std::max(std::fabs(scale), 1.0);
    return std::fabs(displacement) < 1e-3 * s && std::fabs(velocity) < 1e-2 * s;
}

}  // namespace pill
