#pragma once
// The product's logo mark on the logo buttons: drawn in the palette's wave colour, fitted into width x
// height (20 x 18 by default) and moved right by nuboLogoShift so that it looks centred in its round
// button. The widget has a margin of that shift (rounded up) on both sides, so centring the widget centres
// the frame and the shift is not clipped. Takes no pointer events; its button does. Main thread only.
#include <QWidget>

#include "Overlay/OverlayStyle.h"

namespace pill {

// d = (m - m / k) / 2 with k = 17/15 and m = min(height * k, width).
double nuboLogoShift(double width, double height);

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
