/*
 * Paints the logo mark in the scheme's wave colour, a little right of its frame. sizeHint,
 * markFrame and paintEvent all take the shift from nuboLogoShift, so the margins always fit it.
 */
#include "Overlay/NuboLogoMark.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Overlay/OverlayGlyphs.h"
#include "Overlay/OverlayPalette.h"

namespace pill {

double nuboLogoShift(double width, double height) {
    constexpr double k = 17.0 / 15.0;
    const double m = std::min(height * k, width);
    return (m - m / k) / 2;
}

NuboLogoMark::NuboLogoMark(ColorScheme scheme, double width, double height, QWidget* parent)
    : QWidget(parent), scheme_(scheme), width_(width), height_(height) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
}

QSize NuboLogoMark::sizeHint() const {
    // For 20 x 18, m is min(20.4, 20) = 20 and the shift about 1.18, so the margin is 2 and the
    // widget 24 x 18. The shifted frame then runs from 3.18 to 23.18, inside the widget.
    const double margin = std::ceil(nuboLogoShift(width_, height_));
    return QSize(static_cast<int>(std::ceil(width_ + 2 * margin)), static_cast<int>(std::ceil(height_)));
}

QRectF NuboLogoMark::markFrame() const {
    return QRectF(std::ceil(nuboLogoShift(width_, height_)), 0, width_, height_);
}

void NuboLogoMark::setColorScheme(ColorScheme scheme) {
    scheme_ = scheme;
    update();
}

void NuboLogoMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    drawLogomark(p, markFrame().translated(nuboLogoShift(width_, height_), 0), OverlayPalette(scheme_).wave);
}

}  // namespace pill
