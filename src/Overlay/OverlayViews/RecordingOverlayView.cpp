/*
 * Shows a running recording and follows two states that are decided elsewhere. A press on pause
 * only calls the action, and the look changes when the owner answers with setPaused(). A press on
 * the side button only toggles the layout store, whose subscription then brings the new
 * orientation to applyOrientation(). The constructor makes all parts first and then runs the same
 * colour, motion, pause and orientation methods that later changes use, so each look is set in one
 * place.
 */
#include "Overlay/OverlayViews/RecordingOverlayView.h"

#include <QBoxLayout>

#include "Overlay/LiveWaveView.h"
#include "Overlay/NuboLogoMark.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/OverlayViews/OverlayViewParts.h"
#include "Overlay/WidgetControls.h"
#include "Services/OverlayLayoutPreferencesStore.h"

namespace pill {

// The button shows what a press will do, not the current state: while paused it offers play and
// "Resume" in the prominent fill.
PauseButtonLook pauseButtonLook(bool isPaused) {
    if (isPaused) return {Glyph::play, true, "Resume"};
    return {Glyph::pause, false, "Pause"};
}

// The glyph and tooltip name the layout a press switches to, while the other values describe the
// given one. Vertical gives a wave 36 wide and a side button of 48 x 36; horizontal gives 66 and
// 36 x 48.
RecordingLayout recordingLayout(OverlayOrientation orientation) {
    if (orientation == OverlayOrientation::vertical) {
        return {WidgetAxis::vertical, WidgetSidePlacement::bottom, 36, 48, 36, Glyph::rectangle,
                "Switch to horizontal layout"};
    }
    return {WidgetAxis::horizontal, WidgetSidePlacement::trailing, 66, 36, 48, Glyph::rectanglePortrait,
            "Switch to vertical layout"};
}

RecordingOverlayView::RecordingOverlayView(const OverlayWidgetEnvironment& environment, bool isPaused,
                                           RecordingActions actions, QWidget* parent,
                                           std::unique_ptr<RandomSource> random)
    : OverlayWidget(environment, parent), isPaused_(isPaused), actions_(std::move(actions)) {
    setObjectName("recording");
    row_ = new QWidget;
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, row_);
    layout_->setSpacing(8);
    logo_ = makeLogoButton(ticker(), colorScheme(), 23, 21, actions_.onOpenApp, row_);
    layout_->addWidget(logo_, 0, Qt::AlignCenter);
    wave_ = new LiveWaveView(ticker(), 66, row_, std::move(random));
    wave_->setColorScheme(colorScheme());
    wave_->setReduceMotion(reduceMotion());
    wave_->setPaused(isPaused_);
    layout_->addWidget(wave_, 0, Qt::AlignCenter);
    // The two buttons have a layout of their own, with a gap of 4 instead of 8, so
    // applyOrientation() has to turn both layouts.
    buttons_ = new QBoxLayout(QBoxLayout::LeftToRight);
    buttons_->setSpacing(4);
    pause_ = new WidgetButton(ticker(), WidgetButton::Style::icon, row_);
    stop_ = new WidgetButton(ticker(), WidgetButton::Style::icon, row_);
    stop_->setGlyph(Glyph::stop);
    stop_->setToolTip("End session");
    stop_->setAccessibleName("End session");
    stop_->setObjectName("End session");
    buttons_->addWidget(pause_, 0, Qt::AlignCenter);
    buttons_->addWidget(stop_, 0, Qt::AlignCenter);
    layout_->addLayout(buttons_);
    // isPaused_ is not touched here; without a setPaused() call from the owner the button keeps
    // its look.
    connect(pause_, &QAbstractButton::clicked, this, [this] {
        if (actions_.onPauseToggle) actions_.onPauseToggle();
    });
    connect(stop_, &QAbstractButton::clicked, this, [this] {
        if (actions_.onStop) actions_.onStop();
    });
    setContent(row_);

    orient_ = new WidgetButton(ticker(), WidgetButton::Style::side);
    orient_->setObjectName("orientation");
    // Changes the store only. The view is rearranged when the subscription made below reports the
    // new value.
    connect(orient_, &QAbstractButton::clicked, this, [this] { layoutStore().toggleOrientation(); });
    setSide(orient_, orient_->shapeMargin());

    setDragTooltip("Drag to move");
    setCountdown(std::nullopt);
    setCountdownColor(std::nullopt);
    setOnClose([this] {
        if (actions_.onDismiss) actions_.onDismiss();
    });
    // Needs every part of the row to exist. This is also where the stop button first gets its
    // fill, which is set nowhere else.
    setColorScheme(colorScheme());
    setReduceMotion(reduceMotion());
    applyPause();
    // The first orientation is the widget's own (nothing to tuck); later changes come from the store.
    applyOrientation(layoutStore().current.get().orientation, true);
    // Reports that carry the orientation already shown are dropped by applyOrientation(), so a
    // change to another preference does not start a transition.
    layoutSubscription_ = layoutStore().current.subscribe(
        [this](const OverlayLayoutPreferences& prefs) { applyOrientation(prefs.orientation, false); });
}

RecordingOverlayView::~RecordingOverlayView() = default;

// The initial call skips the equality test because orientation_ starts as horizontal: with
// horizontal in the store, the test would return before margins, glyph and tooltip were ever set.
void RecordingOverlayView::applyOrientation(OverlayOrientation orientation, bool initial) {
    if (orientation == orientation_ && !initial) return;
    orientation_ = orientation;
    const RecordingLayout look = recordingLayout(orientation);
    // The look and the flag are captured by value, so the closure does not depend on this call's
    // local variables when it is handed to animateLayout().
    auto arrange = [this, look, initial] {
        const bool vertical = look.axis == WidgetAxis::vertical;
        layout_->setDirection(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        buttons_->setDirection(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        // The arguments run left, top, right, bottom, so the 8 points of padding lie at the ends
        // of the long axis: 8, 0, 8, 0 for a row and 0, 8, 0, 8 for a column.
        layout_->setContentsMargins(vertical ? 0 : 8, vertical ? 8 : 0, vertical ? 0 : 8, vertical ? 8 : 0);
        wave_->setWaveWidth(look.waveWidth);
        orient_->setShapeSize(QSizeF(look.sideWidth, look.sideHeight));
        orient_->setGlyph(look.sideGlyph);
        orient_->setToolTip(look.sideTooltip);
        orient_->setAccessibleName(look.sideTooltip);
        setSidePlacement(look.placement);
        if (initial) setInitialAxis(look.axis);
        else setAxis(look.axis);
        // Hands over the same row widget again, last, when its direction, margins and wave width
        // already have their new values.
        setContent(row_);
    };
    // A switch replaces the row by the column (or back) through the content transition while the capsule
    // takes its new shape.
    if (initial) arrange();
    else animateLayout(arrange);
}

// An unchanged state returns early so that the glyph swap does not play again. The flag is stored
// before applyPause(), which reads it.
void RecordingOverlayView::setPaused(bool paused) {
    if (paused == isPaused_) return;
    isPaused_ = paused;
    wave_->setPaused(paused);
    applyPause(true);
}

// Derives the whole look from isPaused_ and the current colour scheme, so it can be called again
// at any time. Only setPaused() asks for the animation; the constructor and a scheme change set
// glyph and fill at once.
void RecordingOverlayView::applyPause(bool animated) {
    const PauseButtonLook look = pauseButtonLook(isPaused_);
    const OverlayPalette palette(colorScheme());
    const WidgetControlKind kind = look.prominent ? WidgetControlKind::prominentKind(palette.go, palette.goHover)
                                                  : WidgetControlKind::secondary();
    if (animated) {
        // The glyph is replaced (fading, and scaling from and to 0.7) as the fill changes.
        pause_->swapGlyph(look.glyph, kind, OverlayMotion::orReduced(OverlayMotion::settle(), reduceMotion()));
    } else {
        pause_->setGlyph(look.glyph);
        pause_->setKind(kind);
    }
    // The object name changes with the state as well, so a lookup by name finds this button as
    // "Pause" while recording and as "Resume" while paused.
    pause_->setToolTip(look.tooltip);
    pause_->setAccessibleName(look.tooltip);
    pause_->setObjectName(look.tooltip);
}

// While row_ is null only the base class is updated, because the parts used below have not been
// made. The base goes first so that applyPause() reads the new scheme from colorScheme().
void RecordingOverlayView::setColorScheme(ColorScheme scheme) {
    OverlayWidget::setColorScheme(scheme);
    if (!row_) return;
    const OverlayPalette palette(scheme);
    logo_->setColorScheme(scheme);
    if (auto* mark = logo_->findChild<NuboLogoMark*>()) mark->setColorScheme(scheme);
    wave_->setColorScheme(scheme);
    pause_->setColorScheme(scheme);
    stop_->setColorScheme(scheme);
    // A kind carries colours taken from one palette, so it is built again for the new scheme.
    stop_->setKind(WidgetControlKind::prominentKind(palette.stop, palette.stopHover));
    applyPause();
}

// The base stores the setting first; applyPause() asks for it at each animated swap, so the next
// swap follows the new value.
void RecordingOverlayView::setReduceMotion(bool reduce) {
    OverlayWidget::setReduceMotion(reduce);
    if (!row_) return;
    wave_->setReduceMotion(reduce);
    for (auto* b : {logo_, pause_, stop_}) b->setReduceMotion(reduce);
}

}  // namespace pill
