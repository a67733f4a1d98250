/*
 * Turns a left-button drag on the handle into moves of its whole window. A press records where the
 * window and the mouse were, and each move works out a new origin from those two, passes it
 * through clampOrigin() and moves the window. The arithmetic uses coordinates that grow upward, so
 * frames are converted when read from Qt and the origin again before move(). Release, hiding and
 * disabling end a press through endPress().
 */
#include "Overlay/DragHandle.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include <cmath>

#include "Overlay/PlainToolTip.h"
#include "Overlay/WidgetGeometry.h"
#include "Services/OverlayGeometry.h"

namespace pill {

namespace {

Rect toRect(const QRect& r) { return Rect{double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

class DesktopScreens final : public OverlayScreens {
public:
    Point primaryBottomLeft() const override {
        const QScreen* primary = QGuiApplication::primaryScreen();
        if (!primary) return Point{0, 0};
        const QRect g = primary->geometry();
        // Adds the height rather than using QRect::bottom(), which is one less: a screen at 0 with
        // height 1080 gives 1080, not 1079.
        return Point{double(g.x()), double(g.y() + g.height())};
    }
    std::optional<Rect> visibleFrame(const Rect& windowFrame) const override {
        // Takes the frame in Qt's own coordinates. A window across two screens belongs to the one
        // under its centre; a centre outside all screens falls back to the primary one.
        const QPoint centre(static_cast<int>(windowFrame.x + windowFrame.width / 2),
                            static_cast<int>(windowFrame.y + windowFrame.height / 2));
        const QScreen* screen = QGuiApplication::screenAt(centre);
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        return toRect(screen->availableGeometry());
    }
};

}  // namespace

std::shared_ptr<OverlayScreens> OverlayScreens::desktop() { return std::make_shared<DesktopScreens>(); }

DragHandle::DragHandle(std::shared_ptr<OverlayScreens> screens, QWidget* parent)
    : QWidget(parent), screens_(std::move(screens)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::OpenHandCursor);
    setObjectName("dragHandle");
}

void DragHandle::setDragTooltip(const QString& tooltip) {
    if (tooltip != toolTip()) setToolTip(tooltip);
}

bool DragHandle::event(QEvent* event) {
    // Its tooltip may be the host's error text.
    if (showPlainToolTip(this, event)) return true;
    return QWidget::event(event);
}

void DragHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const Rect frame =
        WidgetGeometry::fromToolkitScreen(toRect(window()->geometry()), screens_->primaryBottomLeft());
    windowStart_ = Point{frame.x, frame.y};
    // Global, because the handle travels with the window and a position local to it would shift
    // with each move.
    mouseStart_ = event->globalPosition();
    pressed_ = true;
    dragging_ = false;
    setCursor(Qt::ClosedHandCursor);
    event->accept();
    if (onPressed) onPressed();
}

void DragHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return QWidget::mouseMoveEvent(event);
    const QPointF d = event->globalPosition() - mouseStart_;
    const double dx = d.x(), dy = -d.y();  // screen space grows upward
    if (!dragging_) {
        // Until the threshold is passed nothing moves and the press remains a click. Afterwards
        // dragging_ stays set, even if the mouse comes back to its start.
        if (!WidgetGeometry::passesDragThreshold(dx, dy)) return;
        dragging_ = true;
    }
    QWidget* win = window();
    const Point corner = screens_->primaryBottomLeft();
    const Rect toolkitFrame = toRect(win->geometry());
    const Rect frame = WidgetGeometry::fromToolkitScreen(toolkitFrame, corner);
    // Measured from the press, not from the last move, so clamping leaves no lasting offset. If
    // the window started at 100 and is held at 120 while the mouse is 50 along, coming back to 10
    // along proposes 110.
    const Point proposed{windowStart_.x + dx, windowStart_.y + dy};
    // Without any screen the window's own frame stands in for the visible area.
    Rect visible = frame;
    if (auto v = screens_->visibleFrame(toolkitFrame)) visible = WidgetGeometry::fromToolkitScreen(*v, corner);
    const QPoint inWindow = mapTo(win, QPoint(0, 0));
    // The handle's own rectangle within the window is what clampOrigin() gets as content, not the
    // whole window.
    const Rect content = WidgetGeometry::fromToolkitWindow(
        Rect{double(inWindow.x()), double(inWindow.y()), double(width()), double(height())}, frame.height);
    const Point origin = OverlayGeometry::clampOrigin(proposed, content, visible);
    const Point qt = WidgetGeometry::toToolkitOrigin(origin, frame.height, corner);
    // Rounds to the nearest pixel also for negative coordinates, where a plain cast would turn
    // -10.6 into -10.
    win->move(static_cast<int>(std::lround(qt.x)), static_cast<int>(std::lround(qt.y)));
    event->accept();
}

void DragHandle::mouseReleaseEvent(QMouseEvent* event) {
    setCursor(Qt::OpenHandCursor);
    // The press may already have ended through hiding or disabling; such a late release reports
    // nothing.
    if (!pressed_) return QWidget::mouseReleaseEvent(event);
    event->accept();
    endPress(true);
}

void DragHandle::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A drag cut short saves nothing.
    if (pressed_) endPress(false);
}

void DragHandle::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Disabled (its screen leaves), the surface gets no release. A drag under way ends where it has brought
    // the window, as at a release: the window then stays where the user has put it, not where it was.
    if (event->type() == QEvent::EnabledChange && !isEnabled() && pressed_) endPress(true);
}

void DragHandle::endPress(bool reportDrag) {
    // The state is cleared before the callbacks run, so one that hides or disables the handle does
    // not end the same press again.
    const bool dragged = dragging_;
    pressed_ = false;
    dragging_ = false;
    setCursor(Qt::OpenHandCursor);
    if (dragged && reportDrag) {
        // Read back from the window, so the reported position is the clamped one and not where the
        // mouse pointed.
        const Rect frame =
            WidgetGeometry::fromToolkitScreen(toRect(window()->geometry()), screens_->primaryBottomLeft());
        const Point end = WidgetGeometry::dragEndPosition(frame);
        if (onDragEnded) onDragEnded(end.x, end.y);
    }
    // Runs for clicks and cut-short drags too, and after onDragEnded when both are called.
    if (onReleased) onReleased();
}

}  // namespace pill
