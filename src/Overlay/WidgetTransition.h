#pragma once
// How a widget enters and leaves: a motion modifier that is the widget's look at the far end of the move,
// and the animation that takes it to or from the identity. With reduced motion every transition is a plain
// fade, both ways, over the linear 0.15 s. Plain values: any thread.
#include "Overlay/OverlayAnimation.h"
#include "Overlay/WidgetMotionModifier.h"

namespace pill {

struct WidgetTransition {
    struct Half {
        WidgetMotionModifier active;  // the look before insertion / after removal
        OverlayAnimation animation;
    };
    Half insertion;
    Half removal;

    enum class Edge { top, leading, bottom, trailing };

    // A screen inside the content view.
    static WidgetTransition widgetContent(bool reduceMotion);
    // The widget as a whole.
    static WidgetTransition widgetPresence(bool reduceMotion);
    // The side button: moves up from below for the bottom edge, from the left for every other edge.
    static WidgetTransition sideButton(Edge edge, bool reduceMotion);
    static WidgetTransition closeBadge(bool reduceMotion);
};

}  // namespace pill
