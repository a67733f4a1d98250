/*
 * Paints the logo mark in a widget of fixed size; setColor stores the new colour and schedules the
 * repaint in which drawLogomark uses it.
 */
#include "Overlay/MarletMark.h"

#include <QPainter>

#include "Overlay/OverlayGlyphs.h"

namespace pill {

MarletMark::MarletMark(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
}

void MarletMark::setColor(const QColor& color) {
    color_ = color;
    update();
}

void MarletMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    drawLogomark(p, QRectF(0, 0, frameWidth, frameHeight), color_);
}

}  // namespace pill
