/*
 * Draws a turning ring of spokes whose position comes from the ticker's clock rather than from a
 * count of redraws, so a late or skipped tick does not slow the turn. The timer only asks for
 * repaints, and updateTimer() starts or stops it on show, hide and a change of reduced motion.
 */
#include "Overlay/SpokeSpinner.h"

#include <QPainter>

#include <cmath>

namespace pill {

SpokeSpinner::SpokeSpinner(OverlayTicker& ticker, QWidget* parent) : QWidget(parent), ticker_(ticker) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(side, side);
}

SpokeSpinner::~SpokeSpinner() {
    if (timerId_) ticker_.cancel(timerId_);
}

int SpokeSpinner::phase(double seconds, bool reduceMotion) {
    if (reduceMotion) return 0;
    // 2.3 s gives floor(27.6) = 27 and so phase 3. fmod keeps the sign, so -0.1 s gives
    // floor(-1.2) = -2, then -2 + 12 = 10.
    const double ticks = std::floor(seconds * 12);
    const double m = std::fmod(ticks, 12.0);
    return static_cast<int>(m < 0 ? m + 12 : m);
}

int SpokeSpinner::currentPhase() const { return phase(ticker_.epochSeconds(), reduceMotion_); }

void SpokeSpinner::setColor(const QColor& color) {
    color_ = color;
    update();
}

void SpokeSpinner::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    updateTimer();
    update();
}

void SpokeSpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateTimer();
}

void SpokeSpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateTimer();
}

void SpokeSpinner::updateTimer() {
    const bool wants = isVisible() && !reduceMotion_;
    if (wants && !timerId_) {
        timerId_ = ticker_.every(1.0 / 12, this, [this] { update(); });
    } else if (!wants && timerId_) {
        ticker_.cancel(timerId_);
        timerId_ = 0;
    }
}

void SpokeSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(side / 2.0, side / 2.0);
    const int ph = currentPhase();
    for (int i = 0; i < 12; ++i) {
        QColor spoke = color_;
        spoke.setAlphaF(static_cast<float>(color_.alphaF() * (0.22 + 0.78 * i / 11.0)));
        QPen pen(spoke, 2.2, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.save();
        p.translate(c);
        // Turns about the centre, clockwise. The strongest spoke is i = 11, at 330 degrees in
        // phase 0 and at the top in phase 1.
        p.rotate((i + ph) * 30.0);
        p.translate(-c);
        p.drawLine(QPointF(c.x(), 2.6), QPointF(c.x(), 6.4));
        p.restore();
    }
}

}  // namespace pill
