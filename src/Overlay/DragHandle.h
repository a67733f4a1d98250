#pragma once
// The drag surface behind a widget's content: a press that travels at least 4 points becomes a drag that
// moves the window with the pointer (to the full offset, not offset - 4), keeping the widget's content
// inside the visible frame of its screen; at the end of a real drag onDragEnded gets (left, top) of the
// window in screen space (its centre x - 224, its top). A press that never passed the threshold reports
// nothing. Open hand over the surface, closed hand while pressed. Positions are taken in screen space
// (origin bottom-left of the main screen, y up) and converted to the toolkit's only to move the window.
// The content row lies inside this widget, so presses on parts of it that take no pointer events (texts,
// indicators) reach the drag. Main thread only.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "Services/Geometry.h"

namespace pill {

// Where the screens are, in the toolkit's screen space (origin top-left of the whole desktop, y down).
class OverlayScreens {
public:
    virtual ~OverlayScreens() = default;
    // The main screen's bottom-left corner: screen space's origin, what turns toolkit positions into
    // screen-space ones.
    virtual Point primaryBottomLeft() const = 0;
    // The visible frame (work area) of the screen holding `windowFrame`, else the main screen's; nothing
    // when no screen is known.
    virtual std::optional<Rect> visibleFrame(const Rect& windowFrame) const = 0;
    // The desktop's own screens.
    static std::shared_ptr<OverlayScreens> desktop();
};

class DragHandle final : public QWidget {
    Q_OBJECT
public:
    explicit DragHandle(std::shared_ptr<OverlayScreens> screens, QWidget* parent = nullptr);

    std::function<void(double left, double top)> onDragEnded;
    // Called at every press of the left button, before it is known whether it becomes a drag: the panel
    // cancels a pending shrink here, so the window does not change size under the pointer.
    std::function<void()> onPressed;
    // Called when the press ends: at the release (after onDragEnded), or when the surface is hidden or
    // disabled while pressed (no release may come then, or reach it).
    std::function<void()> onReleased;
    // Sets the tooltip only when it differs; an empty one removes it.
    void setDragTooltip(const QString& tooltip);
    bool isDragging() const { return dragging_; }
    bool isPressed() const { return pressed_; }

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Ends the press; a drag under way is reported (where it has brought the window) when `reportDrag`.
    void endPress(bool reportDrag);

    std::shared_ptr<OverlayScreens> screens_;
    bool pressed_ = false;
    bool dragging_ = false;
    Point windowStart_;  // screen space
    QPointF mouseStart_;  // toolkit screen space
};

}  // namespace pill
