#pragma once
// The processed screen's check mark: an 18 x 18 box that stays empty for 0.08 s after it comes on screen
// and then shows the check glyph for good, fading in while it grows from 0.6 (the check animation), or
// only fading in (the reduced animation) when motion is reduced. If the box leaves the screen before the
// delay is over, the pending show is cancelled. Main thread only.
#include <QColor>
#include <QWidget>

#include "Overlay/AnimatedValue.h"
#include "Overlay/OverlayTicker.h"

namespace pill {

class NoteReadyCheck final : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 18;
    static constexpr double delay = 0.08;

    NoteReadyCheck(OverlayTicker& ticker, const QColor& color, QWidget* parent = nullptr);
    ~NoteReadyCheck() override;

    void setColor(const QColor& color);
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    bool isShown() const { return isShown_; }
    bool isAppearing() const { return frameId_ != 0; }
    // The glyph's opacity and scale now.
    double opacity() const { return opacity_.value(ticker_.now()); }
    double scale() const { return scale_.value(ticker_.now()); }

    QSize sizeHint() const override { return QSize(side, side); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void reveal();

    OverlayTicker& ticker_;
    QColor color_;
    bool reduceMotion_ = false;
    bool isShown_ = false;
    AnimatedValue opacity_{0};
    AnimatedValue scale_{0.6};
    OverlayTicker::Id delayId_ = 0;
    OverlayTicker::Id frameId_ = 0;
};

}  // namespace pill
