#pragma once
// A widget's look in motion: opacity, a uniform scale about its centre, a Gaussian blur radius and an
// offset in points, applied in the order scale, blur, offset, opacity. The defaults are the identity (the
// widget as it is). A plain value: any thread.
#include <QPointF>

namespace pill {

struct WidgetMotionModifier {
    double opacity = 1;
    double scale = 1;
    double blur = 0;
    QPointF offset{0, 0};  // points; negative y is upward

    bool isIdentity() const { return *this == WidgetMotionModifier{}; }
    bool operator==(const WidgetMotionModifier&) const = default;
};

}  // namespace pill
