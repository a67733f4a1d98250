/*
 * Draws a row of scrolling bars whose heights and shift come from the wave model. Setters and show
 * or hide events change the state and then call updateFrames, which holds at most one frame
 * subscription on the ticker. Each frame advances the model if the view is running, requests a
 * repaint and checks again whether frames are still needed, so the subscription ends itself once
 * the animations settle. Painting reads the animated values at the ticker's current time.
 */
#include "Overlay/LiveWaveView.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Overlay/OverlayColor.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/OverlayPalette.h"

namespace pill {

LiveWaveView::LiveWaveView(OverlayTicker& ticker, double width, QWidget* parent,
                           std::unique_ptr<RandomSource> random)
    : QWidget(parent), ticker_(ticker), waveWidth_(width), model_(std::move(random)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
}

LiveWaveView::~LiveWaveView() {
    if (frameId_) ticker_.cancel(frameId_);
}

QSize LiveWaveView::sizeHint() const {
    return QSize(static_cast<int>(std::lround(waveWidth_)), static_cast<int>(stripHeight));
}

void LiveWaveView::setWaveWidth(double width) {
    waveWidth_ = width;
    setFixedSize(sizeHint());
    update();
}

void LiveWaveView::setColorScheme(ColorScheme scheme) {
    scheme_ = scheme;
    update();
}

void LiveWaveView::setPaused(bool paused) {
    if (paused == paused_) return;
    // Read before the flag changes: only a real change from running to stopped may record the stop
    // in the model. Pausing while motion is already reduced does not.
    const bool wasRunning = isRunning();
    paused_ = paused;
    const double now = ticker_.now();
    pausedAmount_.animateTo(paused ? 1 : 0, OverlayMotion::settle(), now);
    // Stopping records the time, so the first step after a resume moves at most one longest step.
    if (wasRunning && !isRunning()) shift_ = model_.advance(now, false);
    updateFrames();
    update();
}

void LiveWaveView::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    const bool wasRunning = isRunning();
    reduceMotion_ = reduce;
    if (wasRunning && !isRunning()) shift_ = model_.advance(ticker_.now(), false);
    updateFrames();
    update();
}

void LiveWaveView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const double now = ticker_.now();
    // No frames come while the view is hidden, so the model is given the current time here before
    // frames are asked for again.
    shift_ = model_.advance(now, isRunning());
    // The growth plays once in the view's life; hiding and showing again finds the bars at their
    // heights.
    if (!hasGrown_) {
        hasGrown_ = true;
        grow_.animateTo(1, OverlayMotion::barGrow(), now);
    }
    updateFrames();
}

void LiveWaveView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateFrames();
}

void LiveWaveView::updateFrames() {
    const double now = ticker_.now();
    // A view that is paused or has reduced motion still needs frames until the growth and the
    // pause change have played out.
    const bool wants = isVisible() &&
                       (isRunning() || grow_.isAnimating(now) || pausedAmount_.isAnimating(now));
    if (wants && !frameId_) {
        frameId_ = ticker_.onFrames(this, [this](double t) { frame(t); });
    } else if (!wants && frameId_) {
        ticker_.cancel(frameId_);
        frameId_ = 0;
    }
}

void LiveWaveView::frame(double now) {
    if (isRunning()) shift_ = model_.advance(now, true);
    update();
    updateFrames();
}

double LiveWaveView::drawnHeight(size_t index) const {
    const double now = ticker_.now();
    const double h = model_.bars().at(index).height;
    // Both factors shrink only the part above the resting height. A bar of 20 is drawn 4 + 16 *
    // 0.5 = 12 high halfway through the growth, and 4 + 16 * 0.5 * 0.5 = 8 if it is also half
    // paused.
    return restingHeight + (h - restingHeight) * grow_.value(now) * (1 - pausedAmount_.value(now));
}

QColor LiveWaveView::drawnColor() const {
    const OverlayPalette palette(scheme_);
    return mixColors(palette.wave, palette.pausedDot, pausedAmount_.value(ticker_.now()));
}

void LiveWaveView::paintEvent(QPaintEvent*) {
    const qreal dpr = devicePixelRatioF();
    // The bars go to an image of their own because the mask below clears whatever it is applied
    // to, which on the widget would include what is already painted there. The image has device
    // pixels, 99 x 39 for 66 x 26 points at a ratio of 1.5, while drawing stays in points.
    QImage strip(QSize(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    strip.setDevicePixelRatio(dpr);
    strip.fill(Qt::transparent);
    {
        QPainter p(&strip);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(drawnColor());
        const auto& bars = model_.bars();
        for (size_t i = 0; i < bars.size(); ++i) {
            // Bars start 6 points apart: with a shift of 4, bar 3 begins at 3 * 6 - 4 = 14. Those
            // wholly outside the strip are skipped.
            const double x = static_cast<double>(i) * (barWidth + barSpacing) - shift_;
            if (x > width() || x + barWidth < 0) continue;
            const double h = drawnHeight(i);
            p.drawRoundedRect(QRectF(x, (stripHeight - h) / 2, barWidth, h), 1.5, 1.5);
        }
        // The ends fade out: the gradient keeps the middle and clears both edges.
        QLinearGradient mask(0, 0, width(), 0);
        // DestinationIn keeps the bars' colour and multiplies it by the mask's alpha, so the black
        // is never seen. At 66 points the bars are fully opaque from about 7.9 to 58.1.
        mask.setColorAt(0, Qt::transparent);
        mask.setColorAt(0.12, Qt::black);
        mask.setColorAt(0.88, Qt::black);
        mask.setColorAt(1, Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.fillRect(QRectF(0, 0, width(), height()), mask);
    }
    QPainter(this).drawImage(QPointF(0, 0), strip);
}

}  // namespace pill
