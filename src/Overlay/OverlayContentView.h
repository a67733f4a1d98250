#pragma once
// The root view the panel hosts: it turns the presentation into one of the five screens and wires each
// screen's buttons to the application's actions, plays the transitions (a screen that changes leaves
// through the content transition and stays alive, drawn, until its removal has played; the whole widget
// comes and goes through the presence transition; a leaving screen, or every screen of a leaving widget,
// acts no more from the start of its removal), decides whether the pointer hovers over the widget
// (at once on entry into the reported hot rectangle, 0.2 s after leaving it unless it comes back), and
// reports the widget's size upward. The screen's capsule sits horizontally centred, 8 points below the
// view's top edge. A change within one screen type (another transaction id, message or application name)
// updates the screen in place; its countdown goes on. A screen that comes back while the whole widget is
// leaving is a new one (the widget turns round, the old screen leaves). Main thread only.
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Overlay/DesktopSettings.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/WidgetGeometry.h"
#include "Platform/Observable.h"
#include "Services/OverlayPresentation.h"

namespace pill {

class MotionPresence;
class OverlayActions;
class OverlayLayoutPreferencesStore;
class OverlayScreens;
class OverlayStateStore;
class OverlayWidget;

// The screens' countdowns (their own defaults unless a test shortens them).
struct OverlayCountdowns {
    PromptDurations prompt;
    StatusDurations status;
};

class OverlayContentView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double topMargin = 8;
    static constexpr double hoverExitGrace = 0.2;

    OverlayContentView(OverlayActions& actions, OverlayStateStore& overlayStateStore,
                       OverlayLayoutPreferencesStore& layoutStore, OverlayTicker& ticker,
                       std::shared_ptr<OverlayScreens> screens, DesktopAppearance appearance,
                       QWidget* parent = nullptr, OverlayCountdowns countdowns = {});
    ~OverlayContentView() override;

    // Every change of the widget's size (the larger of every live screen's capsule).
    std::function<void(const WidgetSize&)> onWidgetSizeChange;
    // Every change of the hot rectangle (this view's coordinates; the null rectangle when no widget shows).
    std::function<void(const Rect&)> onHotRectChange;
    // A press on a screen's drag surface, and its end.
    std::function<void()> onDragPressed;
    std::function<void()> onDragReleased;

    // Where the pointer is over this view (this view's coordinates), nothing once it has left.
    void pointerMoved(std::optional<QPointF> position);
    void setAppearance(DesktopAppearance appearance);
    // Follows the stores no more, with its screens; touches nothing of the toolkit (see
    // OverlayWindowController::abandon()).
    void abandon();

    bool isHovered() const { return isHovered_; }
    // Whether a screen's drag surface is held now.
    bool isDragSurfacePressed() const;
    const Rect& hotRect() const { return hotRect_; }
    const WidgetSize& widgetSize() const { return widgetSize_; }
    // The screen for the current presentation (also while the whole widget leaves); null when none.
    OverlayWidget* currentScreen() const;
    // Every screen alive, the leaving ones included.
    int screenCount() const { return static_cast<int>(entries_.size()); }
    // The holder of the screens, which the presence transition moves.
    QWidget* widgetHolder() const { return holder_; }
    MotionPresence* widgetPresence() const { return presence_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QPointer<OverlayWidget> widget;
        OverlayPresentation::Kind kind;
        MotionPresence* presence;
        // What the screen shows now (in-place updates change it); its buttons read it at the press.
        std::shared_ptr<OverlayPresentation> shown;
        bool leaving = false;
    };

    void present(const OverlayPresentation& presentation);
    OverlayWidget* makeScreen(const std::shared_ptr<OverlayPresentation>& shown);
    void updateInPlace(Entry& entry, const OverlayPresentation& presentation);
    void place(OverlayWidget* screen);
    void dropScreen(OverlayWidget* screen);
    void dropAll();
    void refreshReports();
    void refreshHover();
    Entry* current();
    const Entry* current() const;

    OverlayActions& actions_;
    OverlayStateStore& store_;
    OverlayLayoutPreferencesStore& layoutStore_;
    OverlayTicker& ticker_;
    std::shared_ptr<OverlayScreens> screens_;
    DesktopAppearance appearance_;
    OverlayCountdowns countdowns_;

    QWidget* holder_;
    MotionPresence* presence_;
    std::vector<Entry> entries_;
    OverlayPresentation presentation_;

    std::optional<QPointF> pointer_;
    Rect hotRect_ = WidgetGeometry::nullRect();
    WidgetSize widgetSize_;
    bool isHovered_ = false;
    OverlayTicker::Id hoverExitTask_ = 0;

    Subscription presentationSubscription_;
    Subscription appNameSubscription_;
    Subscription phaseSubscription_;
};

}  // namespace pill
