/*
 * Reveals a check glyph a short delay after the widget is shown. showEvent starts the delay,
 * hideEvent cancels it, and reveal starts the animations and a frame subscription that cancels
 * itself when both have settled. Until isShown_ is set, painting leaves the box empty.
 */
#include "Overlay/NoteReadyCheck.h"

#include <QPainter>

#include "Overlay/OverlayGlyphs.h"
#include "Overlay/OverlayMotion.h"

namespace pill {

NoteReadyCheck::NoteReadyCheck(OverlayTicker& ticker, const QColor& color, QWidget* parent)
    : QWidget(parent), ticker_(ticker), color_(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(side, side);
}

NoteReadyCheck::~NoteReadyCheck() {
    if (delayId_) ticker_.cancel(delayId_);
    if (frameId_) ticker_.cancel(frameId_);
}

void NoteReadyCheck::setColor(const QColor& color) {
    color_ = color;
    update();
}

void NoteReadyCheck::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Once revealed, the check does not play again on a later show, and a delay already running is
    // not doubled.
    if (isShown_ || delayId_) return;
    delayId_ = ticker_.after(delay, this, [this] {
        // The delay has fired, so its id is cleared and neither hideEvent nor the destructor
        // cancels it later.
        delayId_ = 0;
        reveal();
    });
}

void NoteReadyCheck::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (delayId_) {
        ticker_.cancel(delayId_);
        delayId_ = 0;
    }
}

void NoteReadyCheck::reveal() {
    isShown_ = true;
    const double now = ticker_.now();
    const OverlayAnimation& animation = OverlayMotion::orReduced(OverlayMotion::check(), reduceMotion_);
    opacity_.animateTo(1, animation, now);
    if (reduceMotion_) {
        // Scale goes straight to full size, leaving opacity as the only moving value.
        scale_.setImmediately(1);
    } else {
        scale_.animateTo(1, animation, now);
    }
    frameId_ = ticker_.onFrames(this, [this](double t) {
        update();
        if (!opacity_.isAnimating(t) && !scale_.isAnimating(t)) {
            ticker_.cancel(frameId_);
            frameId_ = 0;
        }
    });
    update();
}

void NoteReadyCheck::paintEvent(QPaintEvent*) {
    if (!isShown_) return;
    const double now = ticker_.now();
    QPainter p(this);
    // Opacity must stay within 0 to 1 even if the animation's curve overshoots; scale is left free
    // to do so.
    p.setOpacity(std::clamp(opacity_.value(now), 0.0, 1.0));
    const QPointF c(side / 2.0, side / 2.0);
    // With the origin moved to the centre (9, 9), the glyph grows from its middle rather than from
    // the corner.
    p.translate(c);
    p.scale(scale_.value(now), scale_.value(now));
    drawGlyph(p, Glyph::checkmark, 14, QPointF(0, 0), color_);
}

}  // namespace pill
