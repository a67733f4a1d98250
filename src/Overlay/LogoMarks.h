#pragma once
// The two drawings of the product's logo mark used as button labels:
// MarletMark: the mark in the current foreground colour, fitted into 16 x 15 points, centred (it leads the
// call-to-action titles). NuboLogoMark: the mark in the palette's wave colour, fitted into width x height
// (20 x 18 by default) and moved right by nuboLogoShift so that it looks centred in its round button; the
// widget has a margin of that shift (rounded up) on both sides, so centring the widget centres the frame
// and the shift is not clipped.
// Both take no pointer events; their buttons do. Main thread only.
#include <QColor>
#include <QWidget>

#include "Overlay/OverlayStyle.h"

namespace pill {

// d = (m - m / k) / 2 with k = 17/15 and m = min(height * k, width).
double nuboLogoShift(double width, double height);

class MarletMark final : public QWidget {
    Q_OBJECT
public:
    static constexpr double frameWidth = 16;
    static constexpr double frameHeight = 15;
    explicit MarletMark(const QColor& color, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QSize sizeHint() const override { return QSize(16, 15); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

class NuboLogoMark final : public QWidget {
    Q_OBJECT
public:
    explicit NuboLogoMark(ColorScheme scheme, double width = 20, double height = 18, QWidget* parent = nullptr);
    void setColorScheme(ColorScheme scheme);
    QSize sizeHint() const override;
    // The width x height frame the mark is fitted into, before the shift.
    QRectF markFrame() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorScheme scheme_;
    double width_;
    double height_;
};

}  // namespace pill
