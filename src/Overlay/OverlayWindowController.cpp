/*
 * Turns presentation, layout, screen and widget size changes into one panel's frame and
 * visibility. A presentation change is acted on at once, while the other three are posted to the
 * main loop and read the stores afresh when they run; both routes end in updateWindowFrame, which
 * gets its target from panelSize and panelFrame. pendingHideWork_ is the delayed hide and also
 * tells updateWindowFrame that the panel is on its way out. Posted jobs and timers reach the
 * controller through a weak pointer to self_, which stopFollowing() empties.
 */
#include "Overlay/OverlayWindowController.h"

#include <algorithm>
#include <cmath>

#include "Overlay/OverlayPanel.h"
#include "Overlay/PanelScreens.h"
#include "Services/OverlayGeometry.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "Services/OverlayStateStore.h"

namespace pill {

namespace {

using Kind = OverlayPresentation::Kind;

Rect unionOf(const Rect& a, const Rect& b) {
    const double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    const double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

OverlayWindowController::OverlayWindowController(Environment environment)
    : overlayStateStore_(environment.overlayStateStore),
      layoutStore_(environment.layoutStore),
      mainLoop_(environment.mainLoop),
      screens_(std::move(environment.screens)),
      self_(std::make_shared<OverlayWindowController*>(this)) {
    const auto main = screens_->mainScreen();
    // Read once from the main screen at construction; a later screen change re-places the panel
    // but keeps this padding.
    topPadding_ = main && main->topSafeAreaInset > 0 ? 32 : 16;

    panel_ = std::make_unique<OverlayPanel>(screens_, mainLoop_);
    // Until the first presentation places it: a band along the top of the main screen.
    panel_->setFrame(main ? Rect{main->frame.minX(), main->frame.maxY() - 160, main->frame.width, 160}
                          : Rect{0, 440, 800, 160});

    content_ = new OverlayContentView(environment.actions, overlayStateStore_, layoutStore_, environment.ticker,
                                      screens_, environment.appearance, nullptr, environment.countdowns);
    panel_->setContent(content_);
    content_->onWidgetSizeChange = [this](const WidgetSize& size) {
        // Not inside the view update that produced it.
        post([size](OverlayWindowController& c) { c.widgetSizeChanged(size); });
    };
    content_->onHotRectChange = [this](const Rect& hot) { panel_->setHotRect(hot); };
    content_->onDragPressed = [this] { pendingFrameWork_.cancel(); };
    // What was held back during the press (a drag's own end re-places the panel through the saved layout).
    content_->onDragReleased = [this] {
        post([](OverlayWindowController& c) { c.placeForCurrentPresentation(); });
    };
    panel_->setHotRect(content_->hotRect());

    presentationSubscription_ = overlayStateStore_.presentation.subscribe(
        [this](const OverlayPresentation& presentation) { presentationChanged(presentation); });
    presentationChanged(overlayStateStore_.presentation.get());
    layoutSubscription_ = layoutStore_.current.subscribe([this](const OverlayLayoutPreferences&) {
        post([](OverlayWindowController& c) { c.placeForCurrentPresentation(); });
    });
    screensSubscription_ = screens_->changes.subscribe([this](uint64_t) {
        post([](OverlayWindowController& c) { c.placeForCurrentPresentation(); });
    });
}

OverlayWindowController::~OverlayWindowController() {
    // Subscriptions and timers go first, because their callbacks use panel_, which the next line
    // destroys.
    stopFollowing();
    panel_.reset();
}

void OverlayWindowController::abandon() {
    stopFollowing();
    content_->abandon();
    panel_->abandon();
}

void OverlayWindowController::stopFollowing() {
    presentationSubscription_.cancel();
    layoutSubscription_.cancel();
    screensSubscription_.cancel();
    pendingFrameWork_.cancel();
    pendingHideWork_.cancel();
    // Jobs already posted find nobody.
    self_.reset();
}

void OverlayWindowController::post(std::function<void(OverlayWindowController&)> job) {
    std::weak_ptr<OverlayWindowController*> weak = self_;
    // The queued job holds only a weak pointer, so it neither keeps self_ alive nor touches a
    // destroyed controller. self_ holds a pointer to the controller, hence the double dereference.
    mainLoop_.async([weak, job = std::move(job)] {
        if (auto self = weak.lock()) job(**self);
    });
}

void OverlayWindowController::show() {
    pendingHideWork_.cancel();
    const bool wasVisible = panel_->isVisible();
    panel_->orderFront();
    if (!wasVisible) {
        content_->updateGeometry();
        content_->update();
    }
}

void OverlayWindowController::hide() { panel_->orderOut(); }

void OverlayWindowController::toggle() {
    if (panel_->isVisible()) panel_->orderOut();
    else panel_->orderFront();
}

void OverlayWindowController::presentationChanged(const OverlayPresentation& presentation) {
    if (presentation.kind() == Kind::hidden) return scheduleHide();
    // Placed while pendingHideWork_ may still be set, so a panel that was about to go jumps
    // straight to its new frame. With show() first, which cancels that timer, it would count as
    // plainly visible and go through the grow and shrink steps.
    updateWindowFrame(presentation);
    show();
}

void OverlayWindowController::scheduleHide() {
    pendingHideWork_ = mainLoop_.scheduleOnce(hideDelayMs, [weak = std::weak_ptr(self_)] {
        auto self = weak.lock();
        if (!self) return;
        OverlayWindowController& c = **self;
        // Forget the timer first: the handle is the one running.
        MainLoopTimer running = std::move(c.pendingHideWork_);
        c.hide();
    });
}

void OverlayWindowController::updateWindowFrame(const OverlayPresentation& presentation) {
    // Under a held drag surface the panel stays as it is: a move would pull it from under the pointer and
    // the release would save that. The release places it.
    if (content_->isDragSurfacePressed()) return;
    // Cancelled even when the frame turns out to be right already, as the old timer carries an
    // older target and would still apply it.
    pendingFrameWork_.cancel();
    const Rect target = panelFrame(panelSize(presentation));
    const Rect current = panel_->frame();
    if (current == target) return;
    if (panel_->isVisible() && !pendingHideWork_) {
        // On a 1920 x 1080 screen with padding 16, going from the horizontal 448 x 80 at (736,
        // 984) to the vertical 80 x 234 at (920, 830) first gives the union, 448 x 234 at (736,
        // 830), and the vertical frame after the delay.
        const Rect both = unionOf(current, target);
        if (!(current == both)) panel_->setFrame(both);
        if (both == target) return;
        pendingFrameWork_ = mainLoop_.scheduleOnce(shrinkDelayMs, [weak = std::weak_ptr(self_), target] {
            auto self = weak.lock();
            if (!self) return;
            OverlayWindowController& c = **self;
            MainLoopTimer running = std::move(c.pendingFrameWork_);
            c.panel_->setFrame(target);
        });
        return;
    }
    panel_->setFrame(target);
}

WidgetSize OverlayWindowController::panelSize(const OverlayPresentation& presentation) const {
    if (presentation.kind() == Kind::recording &&
        layoutStore_.current.get().orientation == OverlayOrientation::vertical)
        return WidgetSize{80, 234};
    return WidgetSize{horizontalPanelWidth, 80};
}

Rect OverlayWindowController::panelFrame(const WidgetSize& size) const {
    const double w = size.width, h = size.height;
    auto screen = screens_->screenHolding(panel_->placedFrame());
    if (!screen) screen = screens_->mainScreen();
    if (!screen) return Rect{0, 0, w, h};
    const OverlayLayoutPreferences& layout = layoutStore_.current.get();
    // With left 100 and top 900 a vertical panel proposes x = (448 - 80) / 2 + 100 = 284 and y =
    // 900 - 234 = 666; its centre, 324, is also that of a horizontal panel at 100.
    if (layout.hasCustomPosition) {
        // left is the left edge of a horizontal panel, top the panel's top edge; a vertical panel is centred
        // on the same vertical axis.
        const Point proposed{(horizontalPanelWidth - w) * 0.5 + layout.left, layout.top - h};
        const Point origin = OverlayGeometry::clampOrigin(proposed, widgetRect(size), screen->visibleFrame);
        return Rect{origin.x, origin.y, w, h};
    }
    const Rect& f = screen->frame;
    return Rect{(f.minX() + f.maxX()) / 2 - w * 0.5, f.maxY() - topPadding_ - h, w, h};
}

// The widget hangs topMargin below the panel's top edge, centred across it. Until a size has been
// reported it is taken to be as wide as the panel, with 24 points left free below it when there is
// that much room; a reported size is cut to fit.
Rect OverlayWindowController::widgetRect(const WidgetSize& size) const {
    const double W = size.width, H = size.height;
    const double available = H - OverlayContentView::topMargin;
    const double room = std::max(available, 0.0);
    const double width = widgetSize_ ? std::min(W, widgetSize_->width) : W;
    const double height = widgetSize_ ? std::min(room, widgetSize_->height) : std::min(room, std::max(available - 24, 0.0));
    return Rect{(W - width) * 0.5, available - height, width, height};
}

void OverlayWindowController::widgetSizeChanged(const WidgetSize& size) {
    if (!(size.width > 0) || !(size.height > 0)) return;
    // Compared with the last size kept, not the last one reported, so slow drift still gets
    // through: after 100, a width of 100.3 is dropped and 100.6 is taken.
    if (widgetSize_ && std::abs(size.width - widgetSize_->width) < 0.5 &&
        std::abs(size.height - widgetSize_->height) < 0.5)
        return;
    widgetSize_ = size;
    const OverlayPresentation& presentation = overlayStateStore_.presentation.get();
    // Only a saved place depends on the widget's size, through the clamp in panelFrame, which
    // reads the widgetSize_ just stored.
    if (presentation.kind() != Kind::hidden && layoutStore_.current.get().hasCustomPosition)
        updateWindowFrame(presentation);
}

void OverlayWindowController::placeForCurrentPresentation() {
    const OverlayPresentation& presentation = overlayStateStore_.presentation.get();
    // A hidden panel needs no move now, as the next presentation places it before showing it.
    if (presentation.kind() != Kind::hidden) updateWindowFrame(presentation);
}

}  // namespace pill
