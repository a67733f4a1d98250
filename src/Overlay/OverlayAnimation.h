#pragma once
// One animation curve: a response/damping-fraction spring, a cubic Bezier timing curve over a duration, or
// a linear ramp; optionally started after a delay. A plain value: any thread.
//
// Springs have unit mass, stiffness (2 pi / response)^2 and damping 4 pi dampingFraction / response, so the
// response is the period of the undamped spring and a damping fraction of 1 is critical damping. A spring
// has no fixed duration: it ends when it has settled (see SpringState::settled).
#include <string_view>

namespace pill {

struct OverlayAnimation {
    enum class Kind { spring, timingCurve };

    Kind kind = Kind::timingCurve;
    // Spring.
    double response = 0;
    double dampingFraction = 0;
    // Timing curve: the two control points of a cubic Bezier from (0,0) to (1,1), over duration seconds.
    double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
    double duration = 0;
    double delay = 0;

    static OverlayAnimation spring(double response, double dampingFraction);
    static OverlayAnimation bezier(double x1, double y1, double x2, double y2, double duration);
    static OverlayAnimation linear(double duration);
    static OverlayAnimation easeOut(double duration);
    OverlayAnimation delayed(double seconds) const;

    bool isSpring() const { return kind == Kind::spring; }
    bool operator==(const OverlayAnimation&) const = default;
};

// The y of a cubic Bezier timing curve at the x that is the fraction of time elapsed (clamped to 0..1).
double timingCurveValue(double x1, double y1, double x2, double y2, double time);

// A spring's displacement from its target and its velocity, t seconds after it started from
// (displacement0, velocity0).
struct SpringState {
    double displacement = 0;
    double velocity = 0;
    // Close enough to rest that snapping to the target cannot be seen (scale is the size of the move).
    bool settled(double scale) const;
};
SpringState springStep(double response, double dampingFraction, double displacement0, double velocity0, double t);

}  // namespace pill
