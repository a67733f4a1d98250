/*
 * Draws a widget's rendered picture blurred, scaled, shifted and faded as one stored modifier
 * asks. Setting a modifier schedules a repaint, and the bounding rectangle computed from it
 * decides how much room the source picture gets around it, so the bounds have to follow the
 * modifier before the next draw.
 */
#include "Overlay/WidgetMotionEffect.h"

#include <QPainter>

#include <cmath>

#include "Overlay/GaussianBlur.h"

namespace pill {

WidgetMotionEffect::WidgetMotionEffect(QObject* parent) : QGraphicsEffect(parent) {}

void WidgetMotionEffect::setModifier(const WidgetMotionModifier& modifier) {
    if (modifier == modifier_) return;
    // Opacity is left out because fading alone never changes the area painted; it needs only the
    // repaint.
    const bool boundsChange = modifier.blur != modifier_.blur || modifier.offset != modifier_.offset ||
                              modifier.scale != modifier_.scale;
    modifier_ = modifier;
    if (boundsChange) updateBoundingRect();
    update();
}

QRectF WidgetMotionEffect::boundingRectFor(const QRectF& sourceRect) const {
    const QPointF c = sourceRect.center();
    // A shrinking widget keeps its full-size rectangle; only growth widens it. A 100 by 50 source
    // at scale 1.2 gives 120 by 60 about the same centre.
    const double s = std::max(modifier_.scale, 1.0);
    QRectF r(c.x() - sourceRect.width() * s / 2, c.y() - sourceRect.height() * s / 2, sourceRect.width() * s,
             sourceRect.height() * s);
    const double reach = gaussianBlurReach(modifier_.blur);
    r.adjust(-reach, -reach, reach, reach);
    // Covers both the unshifted and the shifted place, since the padded source picture is taken
    // from the first and painted at the second.
    return r.united(r.translated(modifier_.offset));
}

void WidgetMotionEffect::draw(QPainter* painter) {
    if (modifier_.isIdentity()) {
        drawSource(painter);
        return;
    }
    if (modifier_.opacity <= 0) return;
    // The source drawn at the device's pixel ratio with room around it for the blur to spread.
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (source.isNull()) return;
    QImage image = source.toImage();
    image.setDevicePixelRatio(1);  // everything below is in device pixels
    const double dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    gaussianBlur(image, modifier_.blur * dpr);

    // Work in device pixels: the source's rectangle there gives the centre to scale about.
    const QRectF sourceDevice = painter->worldTransform().mapRect(sourceBoundingRect(Qt::LogicalCoordinates));
    const QPointF centre = sourceDevice.center();
    painter->save();
    // The picture and its offset are already in device coordinates, so the painter's own transform
    // must not be applied again.
    painter->setWorldTransform(QTransform());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setOpacity(painter->opacity() * modifier_.opacity);
    // Qt applies the last call first: centre to origin, scale, back, then shift. With the centre
    // at x 100 and scale 0.5, x 120 lands on 110 before the shift.
    QTransform t;
    t.translate(modifier_.offset.x() * dpr, modifier_.offset.y() * dpr);
    t.translate(centre.x(), centre.y());
    t.scale(modifier_.scale, modifier_.scale);
    t.translate(-centre.x(), -centre.y());
    painter->setTransform(t);
    painter->drawImage(offset, image);
    painter->restore();
}

}  // namespace pill
