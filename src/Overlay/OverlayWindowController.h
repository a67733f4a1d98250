#pragma once
// Owns the overlay panel and keeps its size, place and visibility in step with the presentation, the saved
// layout and the size the widget reports.
//
// Sizes: the vertical recording screen 80 x 234 points, everything else 448 x 80; the hidden presentation
// only hides the panel, 0.18 s later (a presentation within that time cancels the hide). A change of frame
// grows the panel at once to the union of its frame and the target and shrinks it to the target 0.45 s
// later; a newer change cancels the pending shrink, and so does a press on the widget's drag surface (a
// shrink under a drag would move the widget by the size difference and save a wrong position). While the
// drag surface is held no change of frame happens at all; its release places the panel anew. Default
// place: centred on its screen, `topPadding` below the screen's top edge; a saved place is kept, pulled
// back only as far as needed to keep the widget (not the whole panel) inside the screen's work area. Size
// reports, layout changes and screen changes arrive through the main loop; delays are one-shot timers on
// the main loop's clock. Frames are in screen space (origin bottom-left of the main screen, y up).
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>

#include "Overlay/DesktopSettings.h"
#include "Overlay/OverlayContentView.h"
#include "Overlay/WidgetGeometry.h"
#include "Platform/MainLoop.h"
#include "Platform/Observable.h"
#include "Services/Geometry.h"
#include "Services/OverlayPanelControl.h"
#include "Services/OverlayPresentation.h"

namespace pill {

class OverlayActions;
class OverlayLayoutPreferencesStore;
class OverlayPanel;
class OverlayStateStore;
class OverlayTicker;
class PanelScreens;

class OverlayWindowController final : public OverlayPanelControl {
public:
    static constexpr int64_t hideDelayMs = 180;
    static constexpr int64_t shrinkDelayMs = 450;
    static constexpr double horizontalPanelWidth = 448;

    struct Environment {
        OverlayActions& actions;
        OverlayStateStore& overlayStateStore;
        OverlayLayoutPreferencesStore& layoutStore;
        MainLoop& mainLoop;
        OverlayTicker& ticker;
        std::shared_ptr<PanelScreens> screens;
        DesktopAppearance appearance;
        OverlayCountdowns countdowns = {};
    };

    explicit OverlayWindowController(Environment environment);
    ~OverlayWindowController() override;
    OverlayWindowController(const OverlayWindowController&) = delete;
    OverlayWindowController& operator=(const OverlayWindowController&) = delete;

    void show() override;
    void hide() override;
    void toggle() override;
    // The display is gone: nothing of the core's stores or main loop reaches the panel any more, and
    // nothing here touches the toolkit; the controller is then left, never destroyed.
    void abandon();

    OverlayPanel& panel() const { return *panel_; }
    OverlayContentView& contentView() const { return *content_; }
    double topPadding() const { return topPadding_; }
    bool hasPendingShrink() const { return static_cast<bool>(pendingFrameWork_); }
    bool hasPendingHide() const { return static_cast<bool>(pendingHideWork_); }
    const std::optional<WidgetSize>& widgetSize() const { return widgetSize_; }

    // The panel's size for a presentation (with the layout's current orientation).
    WidgetSize panelSize(const OverlayPresentation& presentation) const;
    // Where a panel of `size` goes.
    Rect panelFrame(const WidgetSize& size) const;
    // The widget's rectangle inside a panel of `size` (panel coordinates, origin bottom-left).
    Rect widgetRect(const WidgetSize& size) const;

private:
    void presentationChanged(const OverlayPresentation& presentation);
    void widgetSizeChanged(const WidgetSize& size);
    void placeForCurrentPresentation();
    void scheduleHide();
    void updateWindowFrame(const OverlayPresentation& presentation);
    // Follows the stores, the screens and its own scheduled work no more.
    void stopFollowing();
    // Runs `job` on the main loop later, unless this controller is gone by then.
    void post(std::function<void(OverlayWindowController&)> job);

    OverlayStateStore& overlayStateStore_;
    OverlayLayoutPreferencesStore& layoutStore_;
    MainLoop& mainLoop_;
    std::shared_ptr<PanelScreens> screens_;
    double topPadding_ = 16;
    MainLoopTimer pendingFrameWork_;
    MainLoopTimer pendingHideWork_;
    std::optional<WidgetSize> widgetSize_;
    std::unique_ptr<OverlayPanel> panel_;
    OverlayContentView* content_ = nullptr;
    std::shared_ptr<OverlayWindowController*> self_;
    Subscription presentationSubscription_;
    Subscription layoutSubscription_;
    Subscription screensSubscription_;
};

}  // namespace pill
