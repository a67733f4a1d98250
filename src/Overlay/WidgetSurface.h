#pragma once
// The frosted surface every capsule wears (the widget's and each side button's): behind, the capsule
// filled with the palette's tint, casting the palette's shadow (12-point radius, 8 points down); in front,
// an inner hairline in surfaceInnerEdge and a hairline on the outline in surfaceEdge, both 0.5 point.
// There is no behind-window blur on this desktop: the tint stands for it. The shadow is blurred once per
// size, scheme and device-pixel ratio and kept. Main thread only.
#include <QImage>
#include <QPainterPath>
#include <QRectF>

#include "Overlay/OverlayPalette.h"

class QPainter;

namespace pill {

class WidgetSurface {
public:
    static constexpr double shadowRadius = 12;
    static constexpr double shadowOffsetY = 8;

    // The capsule's shadow and tint: what lies behind the content.
    void paintBehind(QPainter& painter, const QRectF& capsule, const OverlayPalette& palette, double dpr);
    // The two hairlines: what lies in front of the content.
    static void paintEdges(QPainter& painter, const QRectF& capsule, const OverlayPalette& palette);

private:
    QImage shadow_;
    QSizeF shadowSize_;
    QRgb shadowColor_ = 0;
    double shadowDpr_ = 0;
};

// A capsule with fully round ends (a circle when square): the outline of every surface and control.
QPainterPath capsulePath(const QRectF& rect);

// A blurred, offset shadow of a capsule (or circle) of `size`, as an image with `margin` points of room on
// every side; what the surface and the close badge cast. Sigma is half the radius.
QImage capsuleShadow(QSizeF size, const QColor& color, double radius, double dpr, double margin);

}  // namespace pill
