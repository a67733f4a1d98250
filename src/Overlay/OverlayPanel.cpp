#include "Overlay/OverlayPanel.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Overlay/DragHandle.h"
#include "Overlay/OverlayContentView.h"
#include "Overlay/OverlayWidget.h"
#include "Overlay/WidgetGeometry.h"

namespace pill {

namespace {

xcb_connection_t* x11Connection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    free(reply);
    return a;
}

xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t window) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    const xcb_window_t root = tree ? tree->root : XCB_NONE;
    free(tree);
    return root;
}

// A compositing manager owns the selection _NET_WM_CM_S<n> of the screen it composites.
xcb_atom_t compositingSelection(xcb_connection_t* c, xcb_window_t root) {
    if (root == XCB_NONE) return XCB_ATOM_NONE;
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++screen) {
        if (it.data->root == root) break;
    }
    return atom(c, ("_NET_WM_CM_S" + std::to_string(screen)).c_str());
}

// The shown panels, which follow the stacking of the root window's children (one connection to the X
// server serves the whole process), and whether the root's SubstructureNotify on that connection was
// selected for them alone: then the root's copies of its children's events are theirs, and the toolkit,
// which takes any configured window reported on the root for the root itself and looks at its screens
// again, never sees them.
std::vector<OverlayPanel*>& stackingWatchers() {
    static std::vector<OverlayPanel*> panels;
    return panels;
}
bool rootSubstructureOurs = false;

// Restacks each within this time of the one before are quick: the first few follow at once, the next ones
// wait, twice as long each time, up to the slowest pace.
constexpr int64_t quickRestackGapMs = 2000;
constexpr int freeRestacks = 4;
constexpr int64_t firstRestackPaceMs = 250;
constexpr int64_t slowestRestackPaceMs = 1000;

// How deep below a child of the root a client is looked for: window managers put it in a frame, some in
// a container inside the frame.
constexpr int clientDepth = 4;

// Which of `windows` hold a client: carry WM_STATE, which a window manager sets on every window it
// manages, or have a descendant that does (the frame a manager made for it, override-redirect or not).
// One round trip a level, however many windows.
std::vector<bool> holdClients(xcb_connection_t* c, const std::vector<xcb_window_t>& windows, xcb_atom_t wmState) {
    std::vector<bool> holds(windows.size(), false);
    // Each window still to look at, with the index in `windows` of the child of the root it is in.
    std::vector<std::pair<xcb_window_t, size_t>> level;
    for (size_t i = 0; i < windows.size(); ++i) level.emplace_back(windows[i], i);
    for (int depth = 0; depth <= clientDepth && !level.empty(); ++depth) {
        std::vector<xcb_get_property_cookie_t> properties;
        std::vector<xcb_query_tree_cookie_t> trees;
        for (const auto& [w, _] : level) {
            properties.push_back(xcb_get_property(c, 0, w, wmState, wmState, 0, 0));
            if (depth < clientDepth) trees.push_back(xcb_query_tree(c, w));
        }
        std::vector<std::pair<xcb_window_t, size_t>> next;
        for (size_t k = 0; k < level.size(); ++k) {
            const size_t origin = level[k].second;
            auto* property = xcb_get_property_reply(c, properties[k], nullptr);
            if (property && property->type == wmState) holds[origin] = true;
            free(property);
            if (depth == clientDepth) continue;
            if (holds[origin]) {
                xcb_discard_reply(c, trees[k].sequence);
                continue;
            }
            auto* tree = xcb_query_tree_reply(c, trees[k], nullptr);
            if (!tree) continue;
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) next.emplace_back(children[i], origin);
            free(tree);
        }
        std::erase_if(next, [&](const auto& entry) { return holds[entry.second]; });
        level = std::move(next);
    }
    return holds;
}

// The index in `children` (bottom to top) of the topmost viewable window a window manager handles, looked
// for from `top` down to `bottom` (both included), or -1. That is a window that is not override-redirect
// (with no manager running, every ordinary window), or one that holds a client: some managers make their
// frames override-redirect. Other override-redirect windows (a screen locker's, menus, tooltips, another
// panel) are not.
int topmostManaged(xcb_connection_t* c, const xcb_window_t* children, int bottom, int top, xcb_window_t skip,
                   xcb_atom_t wmState) {
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (int i = top; i >= bottom; --i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    int found = -1;
    // The viewable override-redirect windows above the one found, topmost first.
    std::vector<int> overrideRedirect;
    for (int i = top, k = 0; i >= bottom; --i, ++k) {
        if (found >= 0 || children[i] == skip) {
            xcb_discard_reply(c, cookies[size_t(k)].sequence);
            continue;
        }
        auto* attributes = xcb_get_window_attributes_reply(c, cookies[size_t(k)], nullptr);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
            if (attributes->override_redirect)
                overrideRedirect.push_back(i);
            else
                found = i;
        }
        free(attributes);
    }
    if (overrideRedirect.empty() || wmState == XCB_NONE) return found;
    std::vector<xcb_window_t> windows;
    for (int i : overrideRedirect) windows.push_back(children[i]);
    const std::vector<bool> holds = holdClients(c, windows, wmState);
    const auto first = std::find(holds.begin(), holds.end(), true);
    return first != holds.end() ? overrideRedirect[size_t(first - holds.begin())] : found;
}

std::vector<xcb_rectangle_t> toRectangles(const QRegion& region, double ratio) {
    std::vector<xcb_rectangle_t> rects;
    for (const QRect& r : region) {
        const int x0 = static_cast<int>(std::lround(r.x() * ratio)), y0 = static_cast<int>(std::lround(r.y() * ratio));
        const int x1 = static_cast<int>(std::lround((r.x() + r.width()) * ratio));
        const int y1 = static_cast<int>(std::lround((r.y() + r.height()) * ratio));
        if (x1 > x0 && y1 > y0)
            rects.push_back(xcb_rectangle_t{static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                                            static_cast<uint16_t>(x1 - x0), static_cast<uint16_t>(y1 - y0)});
    }
    return rects;
}

}  // namespace

OverlayPanel::OverlayPanel(std::shared_ptr<OverlayScreens> screens, MainLoop& mainLoop, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      screens_(std::move(screens)),
      mainLoop_(mainLoop) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    // The toolkit opens a widget's tooltip only in the active window, or in a window with this: the panel
    // is never active.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setFocusPolicy(Qt::NoFocus);
    setObjectName("overlayPanel");
    setWindowTitle("plovin-pill overlay");
    winId();  // the native window exists from now on: its type and shape can be set before mapping
    if (QWindow* window = windowHandle()) {
        window->installEventFilter(this);
        // The shapes are in the window's pixels: on a screen of another scale the same widget needs others.
        connect(window, &QWindow::screenChanged, this, [this] { applyShapes(); });
    }
    if (xcb_connection_t* c = x11Connection()) {
        root_ = rootOf(c, static_cast<xcb_window_t>(winId()));
        wmState_ = atom(c, "WM_STATE");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    setWindowType();
    applyInputShape();
    watchCompositing();
}

OverlayPanel::~OverlayPanel() {
    watchStacking(false);
    if (root_) QCoreApplication::instance()->removeNativeEventFilter(this);
    if (QWindow* window = windowHandle()) window->removeEventFilter(this);
}

bool OverlayPanel::isOnX11() const { return x11Connection() != nullptr; }

void OverlayPanel::setContent(OverlayContentView* content) {
    content_ = content;
    content_->setParent(this);
    content_->setGeometry(rect());
    content_->show();
}

Rect OverlayPanel::frame() const {
    const QRect g = geometry();
    return WidgetGeometry::fromToolkitScreen(Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                                             screens_->primaryBottomLeft());
}

Rect OverlayPanel::placedFrame() const {
    const QRect g = geometry();
    return WidgetGeometry::fromToolkitScreen(Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                                             placedCorner_);
}

void OverlayPanel::setFrame(const Rect& frame) {
    placedCorner_ = screens_->primaryBottomLeft();
    const Point origin = WidgetGeometry::toToolkitOrigin(Point{frame.x, frame.y}, frame.height, placedCorner_);
    const QRect g(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y)),
                  static_cast<int>(std::lround(frame.width)), static_cast<int>(std::lround(frame.height)));
    if (g != geometry()) setGeometry(g);
}

void OverlayPanel::orderFront() {
    const bool wasVisible = isVisible();
    show();
    // Showing places it; one already shown may have been covered since.
    if (wasVisible) stackAboveManagedWindows(true);
}

void OverlayPanel::orderOut() { hide(); }

void OverlayPanel::setHotRect(const Rect& hotRect) {
    hasHotRect_ = !WidgetGeometry::isNull(hotRect) && hotRect.width > 0 && hotRect.height > 0;
    hotRect_ = hotRect;
    applyInputShape();
}

void OverlayPanel::applyInputShape() {
    std::optional<QRect> shape;
    if (hasHotRect_ && isVisible()) {
        const int x0 = static_cast<int>(std::floor(hotRect_.minX())), y0 = static_cast<int>(std::floor(hotRect_.minY()));
        const int x1 = static_cast<int>(std::ceil(hotRect_.maxX())), y1 = static_cast<int>(std::ceil(hotRect_.maxY()));
        shape = QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
    }
    const double ratio = devicePixelRatioF();
    if (inputShapeApplied_ && shape == inputShape_ && (!shape || ratio == inputShapeRatio_)) return;
    inputShape_ = shape;
    inputShapeRatio_ = ratio;
    inputShapeApplied_ = true;
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    const std::vector<xcb_rectangle_t> rects = shape ? toRectangles(QRegion(*shape), ratio)
                                                     : std::vector<xcb_rectangle_t>{};
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(winId()), 0, 0, static_cast<uint32_t>(rects.size()), rects.data());
    xcb_flush(c);
}

void OverlayPanel::checkCompositing() {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    const xcb_atom_t selection = compositingSelection_ ? compositingSelection_ : compositingSelection(c, root_);
    if (selection == XCB_ATOM_NONE) return;
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    composited_ = owner && owner->owner != XCB_NONE;
    free(owner);
}

void OverlayPanel::watchCompositing() {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return;
    // The extension serves a client only once it has said which version it speaks.
    free(xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
    const auto window = static_cast<xcb_window_t>(winId());
    const xcb_atom_t selection = compositingSelection(c, root_);
    if (selection == XCB_ATOM_NONE) return;
    // A manager that starts takes the selection; one that stops or dies lets it go with its window or its
    // connection.
    xcb_xfixes_select_selection_input(c, window, selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
    compositingSelection_ = selection;
    xfixesFirstEvent_ = xfixes->first_event;
}

bool OverlayPanel::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAP_NOTIFY) {
        const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
        return followStacking(map->event, map->window);
    }
    if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        return followStacking(configure->event, configure->window);
    }
    if (!compositingSelection_ || type != xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->window != static_cast<xcb_window_t>(winId()) || notify->selection != compositingSelection_)
        return false;
    composited_ = notify->owner != XCB_NONE;
    applyBoundingShape();
    return false;
}

void OverlayPanel::applyBoundingShape() {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    std::optional<QRegion> shape;
    if (!composited_) {
        QRegion painted;
        for (const OverlayWidget* widget : findChildren<OverlayWidget*>()) {
            if (widget->isVisibleTo(this)) painted += widget->opaqueRegion().translated(widget->mapTo(this, QPoint(0, 0)));
        }
        shape = painted & rect();
    }
    const double ratio = devicePixelRatioF();
    if (shape == boundingShape_ && (!shape || ratio == boundingShapeRatio_)) return;
    boundingShape_ = shape;
    boundingShapeRatio_ = ratio;
    const auto window = static_cast<xcb_window_t>(winId());
    if (shape) {
        const std::vector<xcb_rectangle_t> rects = toRectangles(*shape, ratio);
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                             static_cast<uint32_t>(rects.size()), rects.data());
    } else {
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window, 0, 0, XCB_NONE);
    }
    xcb_flush(c);
}

bool OverlayPanel::followStacking(uint32_t parent, uint32_t child) {
    // A window's own events name the window itself; the root's copies name the root and a child.
    if (parent != root_ || child == root_ || stackingWatchers().empty()) return false;
    // Any other window may be or hold a managed one (some managers' frames are override-redirect); the
    // panels' own restacking needs no second look.
    const auto ours = [child](const OverlayPanel* panel) { return static_cast<uint32_t>(panel->winId()) == child; };
    if (std::none_of(stackingWatchers().begin(), stackingWatchers().end(), ours)) {
        for (OverlayPanel* panel : stackingWatchers()) panel->scheduleRestack();
    }
    return rootSubstructureOurs;
}

void OverlayPanel::watchStacking(bool on) {
    xcb_connection_t* c = x11Connection();
    if (!c || !root_ || on == stackingWatched_) return;
    stackingWatched_ = on;
    std::vector<OverlayPanel*>& watchers = stackingWatchers();
    if (on) {
        watchers.push_back(this);
        if (watchers.size() > 1) return;
    } else {
        std::erase(watchers, this);
        if (!watchers.empty() || !rootSubstructureOurs) return;
    }
    // The toolkit's own events on the root come through the same mask: added to, never replaced, and only
    // what was added is taken away.
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root_), nullptr);
    if (!attributes) return;
    uint32_t mask = attributes->your_event_mask;
    free(attributes);
    if (on) {
        rootSubstructureOurs = !(mask & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        if (!rootSubstructureOurs) return;
        mask |= XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    } else {
        rootSubstructureOurs = false;
        mask &= ~uint32_t{XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    }
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
}

void OverlayPanel::scheduleRestack() {
    if (restackPending_) return;
    restackPending_ = true;
    const auto check = [this] {
        restackPending_ = false;
        stackAboveManagedWindows(false);
    };
    const int64_t sinceLast = mainLoop_.clock().uptimeMs() - lastRestackMs_;
    if (quickRestacks_ < freeRestacks || sinceLast >= quickRestackGapMs) {
        // Once for everything read together: a window dragged about reports each of its moves.
        QMetaObject::invokeMethod(this, check, Qt::QueuedConnection);
        return;
    }
    // A window that keeps covering the panel again at once: twice as long each time, up to a limit.
    const int doublings = std::min(quickRestacks_ - freeRestacks, 8);
    const int64_t pace = std::min(slowestRestackPaceMs, firstRestackPaceMs << doublings);
    delayedRestack_ = mainLoop_.scheduleOnce(std::max<int64_t>(0, pace - sinceLast), check);
}

void OverlayPanel::stackAboveManagedWindows(bool placing) {
    xcb_connection_t* c = x11Connection();
    if (!c || !root_ || !isVisible()) return;
    const auto window = static_cast<xcb_window_t>(winId());
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr);
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    const int panel = static_cast<int>(std::find(children, children + count, window) - children);
    if (panel == count) {
        free(tree);
        return;
    }
    // The windows above the panel are few, and the only ones looked at when nothing is being placed.
    int managed = topmostManaged(c, children, panel + 1, count - 1, window, wmState_);
    bool restack = managed >= 0;
    if (!restack && placing) {
        managed = topmostManaged(c, children, 0, panel - 1, window, wmState_);
        // Unless it is directly above that window already. With no such window at all it stays where it
        // is: what lies below it then is nothing it need be above.
        restack = managed >= 0 && managed != panel - 1;
    }
    const xcb_window_t sibling = managed >= 0 ? children[managed] : XCB_NONE;
    free(tree);
    if (!restack) return;
    const uint32_t aboveSibling[] = {sibling, XCB_STACK_MODE_ABOVE};
    // Checked, and the answer dropped: a sibling gone meanwhile is no error worth a log line.
    const xcb_void_cookie_t cookie = xcb_configure_window_checked(
        c, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, aboveSibling);
    xcb_discard_reply(c, cookie.sequence);
    xcb_flush(c);
    const int64_t now = mainLoop_.clock().uptimeMs();
    quickRestacks_ = quickRestacks_ > 0 && now - lastRestackMs_ < quickRestackGapMs ? quickRestacks_ + 1 : 1;
    lastRestackMs_ = now;
}

void OverlayPanel::setWindowType() {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    // Compositing managers choose shadows and fades by a window's type, override-redirect ones too: a
    // notification first, a utility window for those that do not know it.
    const xcb_atom_t types[] = {atom(c, "_NET_WM_WINDOW_TYPE_NOTIFICATION"), atom(c, "_NET_WM_WINDOW_TYPE_UTILITY")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(winId()), atom(c, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, std::size(types), types);
    xcb_flush(c);
}

void OverlayPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (content_) content_->setGeometry(rect());
    checkCompositing();
    applyBoundingShape();
}

void OverlayPanel::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // Every change of what the widgets paint (a layout animation, the side item or the badge coming and
    // going, a drag) repaints the panel beneath them first, so the shape follows here; so does a change of
    // the window's scale, which repaints it whole.
    applyShapes();
}

void OverlayPanel::applyShapes() {
    applyInputShape();
    applyBoundingShape();
}

void OverlayPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Before it is mapped: stacked where it goes, it never shows over a screen locker even for a moment.
    watchStacking(true);
    stackAboveManagedWindows(true);
    applyInputShape();
    checkCompositing();
    applyBoundingShape();
}

void OverlayPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    watchStacking(false);
    // Shown again, it starts afresh.
    delayedRestack_.cancel();
    restackPending_ = false;
    quickRestacks_ = 0;
    applyInputShape();
    if (content_) content_->pointerMoved(std::nullopt);
}

bool OverlayPanel::eventFilter(QObject* watched, QEvent* event) {
    if (content_ && watched == windowHandle()) {
        switch (event->type()) {
            case QEvent::MouseMove:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
                content_->pointerMoved(static_cast<QMouseEvent*>(event)->position());
                break;
            case QEvent::Enter:
                content_->pointerMoved(static_cast<QEnterEvent*>(event)->position());
                break;
            case QEvent::Leave: content_->pointerMoved(std::nullopt); break;
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace pill
