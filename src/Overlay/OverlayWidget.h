#pragma once
// The chrome every screen wears: a capsule 48 points thick across its axis on the frosted surface, the
// drag handle behind the screen's row (the row lies inside it), the 3-point countdown bar along the bottom
// edge, the side item hanging outside the capsule (6 points beside the trailing end, or 8 points below the
// bottom edge) and the close badge straddling the top-left corner. The side item and the badge show only
// while the pointer is over the widget, which the content view decides and passes down (setHovered); the
// widget reports upward, whenever either changes, its hot rectangle (in its top-level window's
// coordinates) and its capsule's size. An axis change tucks the side item at once and brings it back
// 0.25 s later (each change its own timer). A drag saves the widget's new position through the layout
// store. The drag handle and the row are clipped to the capsule's outline.
//
// The widget's own rectangle is the capsule with room around it (chromeMargins) for what is drawn outside
// the capsule: its shadow, the side item with its shadow, and the badge. The room is the same left and
// right, so the capsule is centred across the widget, and `canvasMargin` above it; nothing reported upward
// includes it. Whoever places the widget places its capsule (moveCapsuleTo).
//
// A layout change (animateLayout) animates the capsule from its old size to its new one with the layout
// spring (linear 0.15 s with reduced motion) while the old row fades out and the new one comes in through the
// content transition; the reports carry the new size at once, and the capsule's centre across and its top
// edge stay where they are. Screens derive from it and give it their row and side item. Main thread only.
#include <QColor>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Overlay/AnimatedValue.h"
#include "Overlay/OverlayPalette.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/WidgetGeometry.h"
#include "Overlay/WidgetSurface.h"

namespace pill {

class DragHandle;
class MotionPresence;
class OverlayLayoutPreferencesStore;
class OverlayScreens;
class WidgetButton;

enum class WidgetAxis { horizontal, vertical };

// What a widget's surroundings give it: the one ticker, the layout store that keeps positions, and the
// screens that a drag keeps the widget on.
struct OverlayWidgetEnvironment {
    OverlayTicker& ticker;
    OverlayLayoutPreferencesStore& layoutStore;
    std::shared_ptr<OverlayScreens> screens;
    ColorScheme scheme = ColorScheme::light;
    bool reduceMotion = false;
};

class OverlayWidget : public QWidget {
    Q_OBJECT
public:
    // Room above the capsule; on the other sides the room depends on the side item (chromeMargins).
    static constexpr int canvasMargin = static_cast<int>(WidgetGeometry::chromeTop);
    static constexpr double tuckSeconds = 0.25;

    explicit OverlayWidget(const OverlayWidgetEnvironment& environment, QWidget* parent = nullptr);
    ~OverlayWidget() override;

    // The screen's row (owned by the widget, placed inside the drag handle) and side item (owned; `margin`
    // is the room the item keeps around its own shape for a shadow).
    void setContent(QWidget* content);
    void setSide(QWidget* side, double margin);

    void setAxis(WidgetAxis axis);
    WidgetAxis axis() const { return axis_; }
    void setSidePlacement(WidgetSidePlacement placement);
    void setDragTooltip(const QString& tooltip);
    QString dragTooltip() const;
    void setCountdown(std::optional<double> countdown);
    std::optional<double> countdown() const { return countdown_; }
    void setCountdownColor(std::optional<QColor> color);
    void setOnClose(std::function<void()> onClose);

    void setHovered(bool hovered);
    bool isHovered() const { return hovered_; }
    // The widget starts leaving the overlay: it is still drawn, as it is, until its removal has played and
    // it is hidden, but it acts no more from now on. What it has pending stops at once (startedLeaving),
    // the pointer passes through it and its children, and a press begun on it before ends without acting.
    void startLeaving();
    virtual void setColorScheme(ColorScheme scheme);
    ColorScheme colorScheme() const { return scheme_; }
    virtual void setReduceMotion(bool reduce);
    bool reduceMotion() const { return reduceMotion_; }

    bool hasSide() const { return side_ != nullptr; }
    bool isSideTucked() const { return sideTucked_; }
    // Whether the side item and the badge are meant to be shown (they may still be moving).
    bool isSideShown() const { return sideWanted_; }
    bool isBadgeShown() const { return badgeWanted_; }
    WidgetButton* closeBadge() const { return badge_; }
    QWidget* side() const { return side_; }
    DragHandle* dragHandle() const { return handle_; }

    // The capsule as drawn now in this widget's coordinates (during a layout animation, its size of the
    // moment), and the countdown bar's colour and rectangle as drawn.
    QRectF capsuleRect() const;
    // The room around the capsule inside this widget's rectangle (now).
    QMargins chromeMargins() const;
    // Moves this widget so that its capsule's top-left lies at `topLeft` in the parent's coordinates.
    void moveCapsuleTo(QPoint topLeft);
    bool isLayoutAnimating() const { return layoutFrames_ != 0; }
    // The row's motion (its content transition), if it has been replaced in an animation.
    MotionPresence* contentPresence() const { return contentPresence_; }
    QColor countdownColor() const;
    std::optional<QRectF> countdownRect() const;
    Rect hotRect() const;
    WidgetSize capsuleSize() const;
    // What the widget paints opaquely now, in its own coordinates: the capsule's outline and, while they
    // are shown, the side item's and the badge's outlines (without the shadows around them).
    QRegion opaqueRegion() const;
    // Called with (hot rectangle, capsule size) whenever either changes.
    std::function<void(const Rect&, const WidgetSize&)> onReport;

protected:
    OverlayTicker& ticker() const { return ticker_; }
    OverlayLayoutPreferencesStore& layoutStore() const { return layoutStore_; }
    // The axis the widget is first shown with: no tuck.
    void setInitialAxis(WidgetAxis axis);
    // Runs `change` (which rearranges the row, the axis or the side item) as one animated layout change.
    void animateLayout(const std::function<void()>& change);
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The widget came into the overlay (a new appearance), and left it. The panel's own ordering out and
    // back (the toggle, hide()) is neither: what a screen has pending (a countdown, a start) runs on.
    virtual void appeared() {}
    virtual void left() {}
    // The widget started leaving (before left()): nothing it has pending may act on what comes after it.
    virtual void startedLeaving() {}

private:
    class Front;
    class Ghost;
    class BadgeHitArea;
    void relayout();
    void placeChrome();
    void layoutFrame(double now);
    QSizeF shownCapsule() const;
    QRectF layoutCapsuleRect() const;
    void updateSlots(bool animated);
    void report();

    OverlayTicker& ticker_;
    OverlayLayoutPreferencesStore& layoutStore_;
    WidgetAxis axis_ = WidgetAxis::horizontal;
    WidgetSidePlacement placement_ = WidgetSidePlacement::trailing;
    std::optional<double> countdown_;
    std::optional<QColor> countdownColor_;
    std::function<void()> onClose_;
    bool hovered_ = false;
    bool onScreen_ = false;  // appeared and not left since
    bool leaving_ = false;
    ColorScheme scheme_ = ColorScheme::light;
    bool reduceMotion_ = false;
    bool sideTucked_ = false;
    bool sideWanted_ = false;
    bool badgeWanted_ = false;

    DragHandle* handle_ = nullptr;
    QWidget* content_ = nullptr;
    Front* front_ = nullptr;
    QWidget* side_ = nullptr;
    double sideMargin_ = 0;
    MotionPresence* sidePresence_ = nullptr;
    WidgetButton* badge_ = nullptr;
    BadgeHitArea* badgeHitArea_ = nullptr;
    MotionPresence* badgePresence_ = nullptr;
    WidgetSurface surface_;
    QSizeF capsule_{48, 48};  // the capsule's layout size (what is reported)
    AnimatedValue shownWidth_{48}, shownHeight_{48};
    QSizeF animationFrom_;
    bool holdShown_ = false;
    OverlayTicker::Id layoutFrames_ = 0;
    std::vector<OverlayTicker::Id> tuckReturns_;
    MotionPresence* contentPresence_ = nullptr;
    QSize handleSize_;
    std::optional<std::pair<Rect, WidgetSize>> lastReport_;
};

}  // namespace pill
