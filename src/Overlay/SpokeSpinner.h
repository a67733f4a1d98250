#pragma once
// The processing screen's spinner: 12 spokes around the centre of a 22 x 22 canvas, each a 2.2-point
// round-capped line from 2.6 to 6.4 points below the top, fading from 0.22 to full opacity; the most
// opaque spoke moves one place (30 degrees) every 1/12 s, a turn a second. With reduced motion it stands
// still with the faintest spoke at the top. Redraws only while shown and moving. Main thread only.
#include <QColor>
#include <QWidget>

#include "Overlay/OverlayTicker.h"

namespace pill {

class SpokeSpinner final : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 22;

    explicit SpokeSpinner(OverlayTicker& ticker, QWidget* parent = nullptr);
    ~SpokeSpinner() override;

    // The spokes' colour (the screen's foreground style).
    void setColor(const QColor& color);
    void setReduceMotion(bool reduce);
    int currentPhase() const;
    bool isTicking() const { return timerId_ != 0; }

    // 0 with reduced motion, else floor(seconds * 12) mod 12 (seconds since any whole-second epoch).
    static int phase(double seconds, bool reduceMotion);

    QSize sizeHint() const override { return QSize(side, side); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateTimer();

    OverlayTicker& ticker_;
    QColor color_ = Qt::black;
    bool reduceMotion_ = false;
    OverlayTicker::Id timerId_ = 0;
};

}  // namespace pill
