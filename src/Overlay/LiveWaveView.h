#pragma once
// The recording screen's live wave: the WaveModel's 14 bars drawn as 3-point rounded bars 3 points apart,
// centred in a strip `width` points wide and 26 high, scrolled left by the model's whole-point shift, faded
// out at both ends by a gradient mask (clear, opaque from 12 % to 88 %, clear). Bars are 4 points high until
// the view first comes on screen, then grow to their heights (barGrow); paused, every bar is 4 points high
// in pausedDot and nothing moves, and a change of pause animates with settle. It scrolls only while shown,
// not paused and motion is not reduced; otherwise it asks for no frames at all. Takes no pointer events.
// Main thread only.
#include <QWidget>

#include <memory>

#include "Overlay/AnimatedValue.h"
#include "Overlay/OverlayStyle.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/WaveModel.h"

namespace pill {

class LiveWaveView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double stripHeight = 26;
    static constexpr double barWidth = 3;
    static constexpr double barSpacing = 3;
    static constexpr double restingHeight = 4;

    LiveWaveView(OverlayTicker& ticker, double width, QWidget* parent = nullptr,
                 std::unique_ptr<RandomSource> random = RandomSource::system());
    ~LiveWaveView() override;

    void setPaused(bool paused);
    bool isPaused() const { return paused_; }
    void setColorScheme(ColorScheme scheme);
    void setReduceMotion(bool reduce);
    // 66 points in the horizontal recording layout, 36 in the vertical one.
    void setWaveWidth(double width);

    const WaveModel& model() const { return model_; }
    int shift() const { return shift_; }
    bool hasGrown() const { return hasGrown_; }
    bool isRunning() const { return !paused_ && !reduceMotion_; }
    bool wantsFrames() const { return frameId_ != 0; }
    // The height of bar i and the bars' colour as they would be drawn now.
    double drawnHeight(size_t index) const;
    QColor drawnColor() const;

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void frame(double now);
    void updateFrames();

    OverlayTicker& ticker_;
    double waveWidth_;
    WaveModel model_;
    bool paused_ = false;
    bool reduceMotion_ = false;
    ColorScheme scheme_ = ColorScheme::light;
    bool hasGrown_ = false;
    int shift_ = 0;
    AnimatedValue grow_{0};         // 0: every bar at rest height, 1: bars at their heights
    AnimatedValue pausedAmount_{0};  // 0: running look, 1: paused look
    OverlayTicker::Id frameId_ = 0;
};

}  // namespace pill
