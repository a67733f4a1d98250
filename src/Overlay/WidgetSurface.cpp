/*
 * Paints a capsule in two passes around its content: shadow and tint first, hairlines last. The
 * blurred shadow is the costly part, so it is kept as an image and rebuilt only when the capsule's
 * size, the shadow colour or the pixel ratio differs from the last paint.
 */
#include "Overlay/WidgetSurface.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Overlay/GaussianBlur.h"

namespace pill {

QPainterPath capsulePath(const QRectF& r) {
    QPainterPath path;
    // Half the shorter side rounds the ends fully: 120 by 48 gets a radius of 24.
    const double radius = std::min(r.width(), r.height()) / 2;
    path.addRoundedRect(r, radius, radius);
    return path;
}

QImage capsuleShadow(QSizeF size, const QColor& color, double radius, double dpr, double margin) {
    // Rounded up so that a fractional pixel size does not cut off the last row or column.
    const QSize pixels(static_cast<int>(std::ceil((size.width() + 2 * margin) * dpr)),
                       static_cast<int>(std::ceil((size.height() + 2 * margin) * dpr)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the blur works on the image's pixels.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.fillPath(capsulePath(QRectF(QPointF(margin, margin), size)), color);
    }
    gaussianBlur(image, radius / 2 * dpr);
    // Set only after the blur, so that drawing the image takes its size in points again.
    image.setDevicePixelRatio(dpr);
    return image;
}

void WidgetSurface::paintBehind(QPainter& painter, const QRectF& capsule, const OverlayPalette& palette,
                                double dpr) {
    // 18 points, three times the blur's sigma of 6.
    const double margin = shadowRadius * 1.5;
    if (shadow_.isNull() || shadowSize_ != capsule.size() || shadowColor_ != palette.shadow.rgba() ||
        shadowDpr_ != dpr) {
        shadow_ = capsuleShadow(capsule.size(), palette.shadow, shadowRadius, dpr, margin);
        shadowSize_ = capsule.size();
        shadowColor_ = palette.shadow.rgba();
        shadowDpr_ = dpr;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(capsule.topLeft() + QPointF(-margin, -margin + shadowOffsetY), shadow_);
    // The shadow must not show through the translucent tint: cut it out under the capsule.
    const QPainterPath path = capsulePath(capsule);
    // Clear erases whatever the painter's target already holds inside the capsule, not just the
    // shadow, so this pass must come before the content. The fill colour plays no part in it.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.fillPath(path, Qt::black);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillPath(path, palette.fallbackSurfaceTint);
    painter.restore();
}

void WidgetSurface::paintEdges(QPainter& painter, const QRectF& capsule, const OverlayPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette.surfaceInnerEdge, 0.5));
    // Inset by half the pen's width, so that the inner line lies wholly inside the outline.
    painter.drawPath(capsulePath(capsule.adjusted(0.25, 0.25, -0.25, -0.25)));
    painter.setPen(QPen(palette.surfaceEdge, 0.5));
    painter.drawPath(capsulePath(capsule));
    painter.restore();
}

}  // namespace pill
