#pragma once
// The recording screen: the logo button, the live wave (66 points wide in a row, 36 in a column), the
// pause/resume and stop buttons, and in the side slot the button that turns the widget between a row and a
// column. It follows the orientation kept in the layout store (and switches it through the store, telling
// nobody else): a switch replaces the row by the column through the content transition while the capsule
// takes its new shape (the layout spring). Pause state comes from outside; a change swaps the pause and
// resume glyphs (fading, and scaling from and to 0.7 unless motion is reduced) along `settle`. Main
// thread only.
#include <functional>
#include <memory>

#include "Overlay/OverlayGlyphs.h"
#include "Overlay/OverlayWidget.h"
#include "Overlay/VoiceGenerator.h"
#include "Platform/Observable.h"
#include "Services/OverlayOrientation.h"

class QBoxLayout;

namespace pill {

class LiveWaveView;
class WidgetButton;

struct RecordingActions {
    std::function<void()> onPauseToggle;
    std::function<void()> onStop;
    std::function<void()> onDismiss;
    std::function<void()> onOpenApp;
};

// What the pause/resume button shows for a pause state.
struct PauseButtonLook {
    Glyph glyph;
    bool prominent;  // the go colour (paused) or the secondary fills (recording)
    const char* tooltip;
};
PauseButtonLook pauseButtonLook(bool isPaused);

// What the orientation decides.
struct RecordingLayout {
    WidgetAxis axis;
    WidgetSidePlacement placement;
    double waveWidth;
    double sideWidth, sideHeight;
    Glyph sideGlyph;
    const char* sideTooltip;
};
RecordingLayout recordingLayout(OverlayOrientation orientation);

class RecordingOverlayView final : public OverlayWidget {
    Q_OBJECT
public:
    RecordingOverlayView(const OverlayWidgetEnvironment& environment, bool isPaused, RecordingActions actions,
                         QWidget* parent = nullptr, std::unique_ptr<RandomSource> random = RandomSource::system());
    ~RecordingOverlayView() override;

    void setPaused(bool paused);
    // Follows the layout store no more; touches nothing of the toolkit.
    void abandon() { layoutSubscription_.cancel(); }
    bool isPaused() const { return isPaused_; }
    OverlayOrientation orientation() const { return orientation_; }
    WidgetButton* pauseButton() const { return pause_; }
    WidgetButton* stopButton() const { return stop_; }
    WidgetButton* orientationButton() const { return orient_; }
    LiveWaveView* wave() const { return wave_; }
    void setColorScheme(ColorScheme scheme) override;
    void setReduceMotion(bool reduce) override;

private:
    void applyOrientation(OverlayOrientation orientation, bool initial);
    void applyPause(bool animated = false);

    bool isPaused_;
    RecordingActions actions_;
    OverlayOrientation orientation_ = OverlayOrientation::horizontal;
    QWidget* row_ = nullptr;
    QBoxLayout* layout_ = nullptr;
    QBoxLayout* buttons_ = nullptr;
    WidgetButton* logo_ = nullptr;
    LiveWaveView* wave_ = nullptr;
    WidgetButton* pause_ = nullptr;
    WidgetButton* stop_ = nullptr;
    WidgetButton* orient_ = nullptr;
    Subscription layoutSubscription_;
};

}  // namespace pill
