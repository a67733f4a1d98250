/*
 * Holds the table of looks and animations with which widgets, their content, side buttons and
 * close badges come and go. Each entry pairs a far-end look with its animation, once for entering
 * and once for leaving; reduced motion replaces any of them with the same fade.
 */
#include "Overlay/WidgetTransition.h"

#include "Overlay/OverlayMotion.h"

namespace pill {

namespace {

WidgetMotionModifier motion(double opacity, double scale, double blur, QPointF offset) {
    return WidgetMotionModifier{opacity, scale, blur, offset};
}

// Only opacity differs from the identity, so nothing moves, scales or blurs.
const WidgetMotionModifier kFade = motion(0, 1, 0, {0, 0});

WidgetTransition reducedFade() {
    return WidgetTransition{{kFade, OverlayMotion::reduced()}, {kFade, OverlayMotion::reduced()}};
}

}  // namespace

WidgetTransition WidgetTransition::widgetContent(bool reduceMotion) {
    if (reduceMotion) return reducedFade();
    return {{motion(0, 0.96, 4, {0, 0}), OverlayMotion::fadeIn()}, {kFade, OverlayMotion::fadeOut()}};
}

WidgetTransition WidgetTransition::widgetPresence(bool reduceMotion) {
    if (reduceMotion) return reducedFade();
    // Enters from 12 points higher, and leaves towards 8 points higher with less blur.
    return {{motion(0, 0.94, 6, {0, -12}), OverlayMotion::appear()},
            {motion(0, 0.94, 4, {0, -8}), OverlayMotion::hide()}};
}

WidgetTransition WidgetTransition::sideButton(Edge edge, bool reduceMotion) {
    if (reduceMotion) return reducedFade();
    const QPointF offset = edge == Edge::bottom ? QPointF(0, -16) : QPointF(-16, 0);
    // One look serves both halves, so the button leaves the way it came.
    const WidgetMotionModifier active = motion(0, 0.6, 3, offset);
    return {{active, OverlayMotion::sideIn()}, {active, OverlayMotion::sideOut()}};
}

WidgetTransition WidgetTransition::closeBadge(bool reduceMotion) {
    if (reduceMotion) return reducedFade();
    return {{motion(0, 0.5, 0, {0, 0}), OverlayMotion::closeIn()}, {kFade, OverlayMotion::sideOut()}};
}

}  // namespace pill
