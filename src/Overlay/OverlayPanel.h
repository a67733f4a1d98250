#pragma once
// The window the overlay lives in: frameless and translucent, a tool window that never takes the focus
// (it is shown without activation and refuses focus), kept above other windows and on every workspace.
// On X11 it is override-redirect: no window manager places, clamps, stacks or restyles it (some stack a
// focused full-screen window above every window they keep "above", some keep a whole window on screen,
// some rewrite the states of the windows they find when they start), and being no window manager's client
// it is on every workspace. The panel keeps itself above the windows managers handle: while shown, it goes
// directly above the topmost of them whenever it is shown and whenever one is mapped or restacked above
// it, but never higher: override-redirect windows above it that hold no client (a screen locker, other
// programs' menus and tooltips) stay above it, and one doing the same as the panel is never fought. A
// manager's own frames count as the windows they hold, override-redirect or not. A window that raises
// itself whenever it is covered is followed at once a few times, then at a slowing pace on the main
// loop's clock, so the two never trade places as fast as the X server lets them.
// On X11 the pointer reaches it only inside its input shape, which is the widget's hot rectangle, and
// nothing while the panel is hidden or shows no widget, so clicks anywhere else go to the window below.
// Its bounding shape stays whole while a compositing manager blends it (cutting it would clip the widget's
// shadow); without one the X server shows the window's transparent pixels as black, so the bounding shape
// is then what the widgets paint opaquely and everything else shows the windows below. A compositing manager
// starting or stopping while the panel exists is followed at once. Its frame is read and set
// in screen space (origin bottom-left of the main screen, y up) and converted only to move the window.
// It passes the pointer's position to the content view. Main thread only.
#include <QAbstractNativeEventFilter>
#include <QRect>
#include <QRegion>
#include <QWidget>

#include <cstdint>

#include <memory>
#include <optional>

#include "Platform/MainLoop.h"
#include "Services/Geometry.h"

namespace pill {

class OverlayContentView;
class OverlayScreens;

class OverlayPanel final : public QWidget, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    OverlayPanel(std::shared_ptr<OverlayScreens> screens, MainLoop& mainLoop, QWidget* parent = nullptr);
    ~OverlayPanel() override;

    // Takes the view (owned by the panel), which then fills the panel and follows the pointer.
    void setContent(OverlayContentView* content);
    OverlayContentView* content() const { return content_; }

    Rect frame() const;
    void setFrame(const Rect& frame);
    // The frame in the screen space the panel was last placed in. A screen plugged in or out left of or
    // above the main one moves the main screen in the toolkit's space and so screen space on the desktop,
    // while the window stays where it was on the whole desktop: this is where the panel was for the user
    // until it is placed again.
    Rect placedFrame() const;

    // Shows the panel in front of other windows without activating anything.
    void orderFront();
    void orderOut();
    // Schedules nothing more on the main loop and cancels what it had; touches nothing of the toolkit.
    void abandon() { delayedRestack_.cancel(); }

    // The hot rectangle in panel coordinates (the null rectangle for none).
    void setHotRect(const Rect& hotRect);
    // The input region as set: nothing for an empty one.
    std::optional<QRect> inputShape() const { return inputShape_; }
    // Whether the window system is X11 (the input shape and stacking are applied to the window).
    bool isOnX11() const;
    // Whether a compositing manager runs on the panel's screen (looked at on showing and resizing the panel,
    // and told by the X server whenever one starts or stops).
    bool isComposited() const { return composited_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The X server's word that the compositing manager's selection changed owner, or that a child of the
    // root window was mapped or configured.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // A child of `parent` mapped or configured: true when the event is the panel's alone to handle.
    bool followStacking(uint32_t parent, uint32_t child);
    void watchCompositing();
    // Whether the children of the root window are followed (only while the panel is shown).
    void watchStacking(bool on);
    void scheduleRestack();
    // Stacks the panel directly above the topmost viewable window a window manager handles (one that is
    // not override-redirect, or holds a client): when `placing` (the panel is being shown) wherever it is,
    // else only when such a window is above it.
    void stackAboveManagedWindows(bool placing);
    // Both shapes, each set again only when it or the window's scale changed.
    void applyShapes();
    void applyInputShape();
    void setWindowType();
    void checkCompositing();
    void applyBoundingShape();

    std::shared_ptr<OverlayScreens> screens_;
    OverlayContentView* content_ = nullptr;
    Rect hotRect_;
    bool hasHotRect_ = false;
    // Both shapes are kept in points and set in the window's pixels: each with the pixels a point it was
    // set with.
    std::optional<QRect> inputShape_;
    double inputShapeRatio_ = 1;
    bool inputShapeApplied_ = false;
    bool composited_ = true;
    // The selection a compositing manager of the panel's screen owns (_NET_WM_CM_S<n>), and the first
    // event number of XFixes, which reports its changes of owner; 0 while not watched.
    uint32_t compositingSelection_ = 0;
    uint8_t xfixesFirstEvent_ = 0;
    // The root window of the panel's screen (0 without X11).
    uint32_t root_ = 0;
    // The atom WM_STATE, which window managers set on their clients (0 without X11).
    uint32_t wmState_ = 0;
    bool stackingWatched_ = false;
    bool restackPending_ = false;
    MainLoop& mainLoop_;
    // The panel's restacks in a row each soon after the one before, and when the last was (on the main
    // loop's clock); a check wanted past the first few of them waits on the timer.
    int quickRestacks_ = 0;
    int64_t lastRestackMs_ = 0;
    MainLoopTimer delayedRestack_;
    // The main screen's bottom-left corner in the toolkit's space when the panel was last placed.
    Point placedCorner_;
    // The bounding shape as set: nothing for the whole window.
    std::optional<QRegion> boundingShape_;
    double boundingShapeRatio_ = 1;
};

}  // namespace pill
