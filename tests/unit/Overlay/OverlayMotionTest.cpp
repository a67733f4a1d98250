/*
 * Pins down the overlay's motion in layers: the table of named animations, the timing curve
 * function, the value that follows an animation over time, and the transitions that pair a start
 * or end state with an animation. Times are passed in as plain seconds, so no clock or event loop
 * is involved and any moment can be sampled directly. The later tests lean on the earlier ones,
 * since they take their curves and springs from OverlayMotion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Overlay/AnimatedValue.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/WidgetTransition.h"

using namespace pill;

namespace {

// Makes failure messages readable by printing just the parameters that matter for the kind of
// animation: response and damping for a spring, control points, duration and delay for a curve.
std::string describe(const OverlayAnimation& a) {
    if (a.isSpring()) {
        return "spring " + std::to_string(a.response) + "/" + std::to_string(a.dampingFraction);
    }
    return "curve " + std::to_string(a.x1) + "," + std::to_string(a.y1) + "," + std::to_string(a.x2) + "," +
           std::to_string(a.y2) + " " + std::to_string(a.duration) + "s after " + std::to_string(a.delay);
}

}  // namespace

TEST(OverlayMotion, TheSixteenNamedAnimations) {
    using A = OverlayAnimation;
    struct Case {
        const char* name;
        // A reference, not a copy, so the accessor must return an object that outlives the table.
        // The expected value is built on the spot and therefore held by value.
        const A& actual;
        A expected;
    };
    const std::vector<Case> cases = {
        {"appear", OverlayMotion::appear(), A::spring(0.34, 0.82)},
        {"sideIn", OverlayMotion::sideIn(), A::spring(0.26, 0.76)},
        {"sideOut", OverlayMotion::sideOut(), A::bezier(0.4, 0, 1, 1, 0.11)},
        {"closeIn", OverlayMotion::closeIn(), A::spring(0.22, 0.82)},
        {"morph", OverlayMotion::morph(), A::spring(0.3, 0.86)},
        {"layout", OverlayMotion::layout(), A::spring(0.34, 0.88)},
        {"fadeOut", OverlayMotion::fadeOut(), A::bezier(0.4, 0, 1, 1, 0.08)},
        {"fadeIn", OverlayMotion::fadeIn(), A::bezier(0.2, 0, 0, 1, 0.15).delayed(0.04)},
        {"settle", OverlayMotion::settle(), A::bezier(0.2, 0, 0, 1, 0.16)},
        {"barGrow", OverlayMotion::barGrow(), A::bezier(0.2, 0, 0, 1, 0.25)},
        {"check", OverlayMotion::check(), A::bezier(0.2, 0, 0, 1, 0.28)},
        {"hide", OverlayMotion::hide(), A::bezier(0.4, 0, 1, 1, 0.15)},
        {"pressDown", OverlayMotion::pressDown(), A::easeOut(0.09)},
        {"pressUp", OverlayMotion::pressUp(), A::spring(0.2, 0.7)},
        {"hover", OverlayMotion::hover(), A::easeOut(0.15)},
        {"reduced", OverlayMotion::reduced(), A::linear(0.15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected) << describe(c.actual);
    }
    // Made once: the same object every time.
    EXPECT_EQ(&OverlayMotion::appear(), &OverlayMotion::appear());
    // Comparing addresses proves that orReduced() hands back one of the shared objects and not an
    // equal copy.
    EXPECT_EQ(&OverlayMotion::orReduced(OverlayMotion::morph(), true), &OverlayMotion::reduced());
    EXPECT_EQ(&OverlayMotion::orReduced(OverlayMotion::morph(), false), &OverlayMotion::morph());
}

TEST(TimingCurve, BezierValues) {
    // The last argument is the elapsed share of the time, not the curve's own parameter. At 0.5
    // the parameter that gives x = 0.5 is about 0.381, and y there is 0.3248; reading y at
    // parameter 0.5 would give 0.5 instead.
    EXPECT_NEAR(timingCurveValue(0.4, 0, 1, 1, 0.5), 0.3248, 1e-3);
    EXPECT_NEAR(timingCurveValue(0.2, 0, 0, 1, 0.5), 0.8778, 1e-3);
    EXPECT_NEAR(timingCurveValue(0, 0, 0.58, 1, 0.5), 0.6846, 1e-3);
    EXPECT_DOUBLE_EQ(timingCurveValue(0.4, 0, 1, 1, 0), 0);
    EXPECT_DOUBLE_EQ(timingCurveValue(0.4, 0, 1, 1, 1), 1);
    // Times outside 0 to 1 are held at the ends, so a late or early sample never leaves the curve.
    EXPECT_DOUBLE_EQ(timingCurveValue(0.4, 0, 1, 1, -3), 0);
    EXPECT_DOUBLE_EQ(timingCurveValue(0.4, 0, 1, 1, 7), 1);
    // With control points (0,0) and (1,1), x and y are the same polynomial, so the result equals
    // the input. Steps of 0.125 are exact in binary, so the loop does reach 1.
    for (double x = 0; x <= 1; x += 0.125) EXPECT_NEAR(timingCurveValue(0, 0, 1, 1, x), x, 1e-9);
}

TEST(AnimatedValue, TimingCurveRunsItsDurationAfterItsDelay) {
    AnimatedValue v(0);
    v.animateTo(10, OverlayMotion::reduced(), 100);
    EXPECT_NEAR(v.value(100.075), 5, 1e-6);  // linear: half-way at half the time
    EXPECT_TRUE(v.isAnimating(100.149));
    // The end is exclusive: at exactly start + duration the animation already counts as finished.
    EXPECT_FALSE(v.isAnimating(100.15));
    EXPECT_DOUBLE_EQ(v.value(100.2), 10);

    AnimatedValue delayed(0);
    delayed.animateTo(1, OverlayMotion::fadeIn(), 0);
    EXPECT_DOUBLE_EQ(delayed.value(0.039), 0);
    // Waiting out the delay counts as animating although the value has not moved yet. With a delay
    // of 0.04 s and a duration of 0.15 s the end is at 0.19 s.
    EXPECT_TRUE(delayed.isAnimating(0.039));
    EXPECT_NEAR(delayed.value(0.04 + 0.075), 0.8778, 1e-3);
    EXPECT_FALSE(delayed.isAnimating(0.19));
}

TEST(AnimatedValue, SpringOvershootsAndSettles) {
    for (const OverlayAnimation* spring : {&OverlayMotion::appear(), &OverlayMotion::sideIn(),
                                           &OverlayMotion::pressUp(), &OverlayMotion::layout()}) {
        SCOPED_TRACE(describe(*spring));
        AnimatedValue v(0);
        v.animateTo(1, *spring, 0);
        double peak = 0;
        double settledAt = -1;
        for (double t = 0; t < 3; t += 1.0 / 240) {
            peak = std::max(peak, v.value(t));
            // Records the first sample at rest; -1 means that none has been found yet.
            if (settledAt < 0 && !v.isAnimating(t)) settledAt = t;
        }
        // Under-damped: it passes the target before coming back.
        EXPECT_GT(peak, 1.0);
        EXPECT_LT(peak, 1.3);
        // It comes to rest, exactly on the target, within a couple of responses.
        ASSERT_GT(settledAt, 0);
        EXPECT_LT(settledAt, 4 * spring->response);
        // Once isAnimating() turns false, the value must be the target itself and the velocity
        // zero, not merely close, or the last drawn frame would sit slightly off.
        EXPECT_DOUBLE_EQ(v.value(settledAt), 1);
        EXPECT_DOUBLE_EQ(v.velocity(settledAt), 0);
    }
    // A less damped spring overshoots more.
    AnimatedValue loose(0), tight(0);
    loose.animateTo(1, OverlayMotion::pressUp(), 0);  // damping 0.7
    tight.animateTo(1, OverlayMotion::layout(), 0);   // damping 0.88
    double loosePeak = 0, tightPeak = 0;
    // A damped spring overshoots by exp(-pi * d / sqrt(1 - d * d)) of its travel: about 4.6 % at
    // damping 0.7, but only 0.3 % at 0.88. The fine step of 1/480 s keeps such a small peak from
    // being missed.
    for (double t = 0; t < 1; t += 1.0 / 480) {
        loosePeak = std::max(loosePeak, loose.value(t));
        tightPeak = std::max(tightPeak, tight.value(t));
    }
    EXPECT_GT(loosePeak, tightPeak);
}

TEST(AnimatedValue, SpringRetargetedMidFlightKeepsValueAndVelocity) {
    AnimatedValue v(0);
    v.animateTo(1, OverlayMotion::appear(), 0);
    const double t = 0.08;  // still accelerating towards 1
    const double h = 1e-5;
    const double before = v.value(t);
    const double velocityBefore = v.velocity(t);
    // The slope is measured backwards and before retargeting, because afterwards v no longer
    // follows the old spring at t - h.
    const double slopeBefore = (v.value(t) - v.value(t - h)) / h;
    // Without real speed at this moment, the continuity checks below would prove nothing.
    ASSERT_GT(velocityBefore, 1);

    v.animateTo(-1, OverlayMotion::appear(), t);
    EXPECT_NEAR(v.value(t), before, 1e-12);               // no jump in value
    EXPECT_NEAR(v.velocity(t), velocityBefore, 1e-9);     // no jump in slope
    const double slopeAfter = (v.value(t + h) - v.value(t)) / h;
    // Both slopes are finite differences from opposite sides of t, so they agree only roughly;
    // hence 1 % here against 1e-9 for velocity().
    EXPECT_NEAR(slopeAfter, slopeBefore, 0.01 * std::fabs(slopeBefore));
    // It still carries on upward for a moment before turning towards the new target.
    EXPECT_GT(v.value(t + 0.01), before);
    double settledAt = -1;
    for (double u = t; u < t + 3 && settledAt < 0; u += 1.0 / 240) {
        if (!v.isAnimating(u)) settledAt = u;
    }
    ASSERT_GT(settledAt, 0);
    EXPECT_DOUBLE_EQ(v.value(settledAt), -1);

    // A timing curve has no velocity to keep: retargeting starts the curve afresh from the current value.
    AnimatedValue curve(0);
    curve.animateTo(1, OverlayMotion::reduced(), 0);
    // The new run starts at 0.5 and takes the full 0.15 s again: 0.075 s later it is half-way from
    // 0.5 to 0, at 0.25, and it ends at 0.075 + 0.15 = 0.225.
    curve.animateTo(0, OverlayMotion::reduced(), 0.075);
    EXPECT_NEAR(curve.value(0.075), 0.5, 1e-9);
    EXPECT_NEAR(curve.value(0.15), 0.25, 1e-9);
    EXPECT_DOUBLE_EQ(curve.value(0.225), 0);
}

TEST(AnimatedValue, SpringTakesOverACurvesVelocity) {
    AnimatedValue v(0);
    v.animateTo(1, OverlayAnimation::linear(1), 0);  // slope 1
    // Unlike a curve that follows a curve, a spring inherits the speed: a linear run from 0 to 1
    // in one second moves at 1 per second, and the spring must set off with that although its
    // target is now 0.5.
    v.animateTo(0.5, OverlayMotion::sideIn(), 0.25);
    EXPECT_NEAR(v.value(0.25), 0.25, 1e-9);
    EXPECT_NEAR(v.velocity(0.25), 1, 1e-3);
}

TEST(WidgetTransition, ActiveStatesAndAnimations) {
    using Edge = WidgetTransition::Edge;
    struct Case {
        const char* name;
        WidgetTransition transition;
        WidgetMotionModifier insertion;
        const OverlayAnimation& insertionAnimation;
        WidgetMotionModifier removal;
        const OverlayAnimation& removalAnimation;
    };
    // The values are opacity, scale, blur and offset, so this is a state that differs from rest in
    // its opacity alone.
    const WidgetMotionModifier fade{0, 1, 0, {0, 0}};
    // Insertion and removal are separate halves and may differ in both state and animation, as in
    // widgetPresence. For the side button only the bottom edge gives a vertical offset; trailing,
    // top and leading share (-16, 0).
    const std::vector<Case> cases = {
        {"widgetContent", WidgetTransition::widgetContent(false), {0, 0.96, 4, {0, 0}}, OverlayMotion::fadeIn(),
         fade, OverlayMotion::fadeOut()},
        {"widgetPresence", WidgetTransition::widgetPresence(false), {0, 0.94, 6, {0, -12}}, OverlayMotion::appear(),
         {0, 0.94, 4, {0, -8}}, OverlayMotion::hide()},
        {"sideButton bottom", WidgetTransition::sideButton(Edge::bottom, false), {0, 0.6, 3, {0, -16}},
         OverlayMotion::sideIn(), {0, 0.6, 3, {0, -16}}, OverlayMotion::sideOut()},
        {"sideButton trailing", WidgetTransition::sideButton(Edge::trailing, false), {0, 0.6, 3, {-16, 0}},
         OverlayMotion::sideIn(), {0, 0.6, 3, {-16, 0}}, OverlayMotion::sideOut()},
        {"sideButton top", WidgetTransition::sideButton(Edge::top, false), {0, 0.6, 3, {-16, 0}},
         OverlayMotion::sideIn(), {0, 0.6, 3, {-16, 0}}, OverlayMotion::sideOut()},
        {"sideButton leading", WidgetTransition::sideButton(Edge::leading, false), {0, 0.6, 3, {-16, 0}},
         OverlayMotion::sideIn(), {0, 0.6, 3, {-16, 0}}, OverlayMotion::sideOut()},
        {"closeBadge", WidgetTransition::closeBadge(false), {0, 0.5, 0, {0, 0}}, OverlayMotion::closeIn(), fade,
         OverlayMotion::sideOut()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.transition.insertion.active, c.insertion);
        EXPECT_EQ(c.transition.insertion.animation, c.insertionAnimation);
        EXPECT_EQ(c.transition.removal.active, c.removal);
        EXPECT_EQ(c.transition.removal.animation, c.removalAnimation);
    }
    // A default modifier is the state at rest, the one in which nothing is changed.
    EXPECT_TRUE(WidgetMotionModifier{}.isIdentity());
}

TEST(WidgetTransition, EveryReducedTransitionIsAPlainLinearFade) {
    using Edge = WidgetTransition::Edge;
    const std::vector<std::pair<const char*, WidgetTransition>> reduced = {
        {"widgetContent", WidgetTransition::widgetContent(true)},
        {"widgetPresence", WidgetTransition::widgetPresence(true)},
        {"sideButton bottom", WidgetTransition::sideButton(Edge::bottom, true)},
        {"sideButton trailing", WidgetTransition::sideButton(Edge::trailing, true)},
        {"closeBadge", WidgetTransition::closeBadge(true)},
    };
    const WidgetMotionModifier fade{0, 1, 0, {0, 0}};
    for (const auto& [name, t] : reduced) {
        SCOPED_TRACE(name);
        for (const auto* half : {&t.insertion, &t.removal}) {
            EXPECT_EQ(half->active, fade);  // no scale, blur or offset
            EXPECT_FALSE(half->animation.isSpring());
            EXPECT_DOUBLE_EQ(half->animation.duration, 0.15);
            EXPECT_DOUBLE_EQ(half->animation.delay, 0);
            AnimatedValue opacity(0);
            opacity.animateTo(1, half->animation, 0);
            // Five samples tell a linear fade from an eased one with the same ends: 0.0375 s, a
            // quarter of the duration, must give 0.25.
            for (double x : {0.0, 0.25, 0.5, 0.75, 1.0}) EXPECT_NEAR(opacity.value(0.15 * x), x, 1e-6);
        }
    }
}
