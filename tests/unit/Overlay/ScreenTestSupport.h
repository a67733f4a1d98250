#pragma once
// What the chrome and screen tests share: a top-level window that holds one widget and, as the content
// view will, turns every pointer move into the widget's hover state from the hot rectangle it reports; a
// layout store on in-memory defaults; and screens of a fixed size for the drag.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include <memory>

#include "Overlay/DragHandle.h"
#include "Overlay/OverlayWidget.h"
#include "OverlayTestSupport.h"
#include "Platform/UserDefaults.h"
#include "Services/OverlayLayoutPreferencesStore.h"

namespace pill::test {

// A 1920 x 1080 main screen whose lowest 30 points are the dock.
class FixedScreens final : public OverlayScreens {
public:
    Point primaryBottomLeft() const override { return Point{0, 1080}; }
    std::optional<Rect> visibleFrame(const Rect&) const override { return Rect{0, 0, 1920, 1050}; }
};

class HoverRoot final : public QWidget {
public:
    HoverRoot() {
        setAttribute(Qt::WA_TranslucentBackground);
        setWindowFlags(Qt::FramelessWindowHint);
        setMouseTracking(true);
        qApp->installEventFilter(this);
    }
    ~HoverRoot() override { qApp->removeEventFilter(this); }

    void hold(OverlayWidget* widget, QPoint at = QPoint(40, 40)) {
        widget_ = widget;
        widget->setParent(this);
        widget->move(at);
        resize(at.x() + widget->width() + 80, at.y() + widget->height() + 80);
        move(20, 20);
        show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
    }
    // Moves the pointer to `pos` in this window.
    void pointTo(QPoint pos) { QTest::mouseMove(this, pos); }
    QPoint capsuleCentre() const {
        return widget_->mapTo(const_cast<HoverRoot*>(this), widget_->capsuleRect().center().toPoint());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseMove && widget_) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->window() == this) {
                const QPointF p = static_cast<QMouseEvent*>(event)->scenePosition();
                const Rect r = widget_->hotRect();
                widget_->setHovered(p.x() >= r.x && p.x() < r.x + r.width && p.y() >= r.y &&
                                    p.y() < r.y + r.height);
            }
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    OverlayWidget* widget_ = nullptr;
};

struct ScreenFixture {
    ScreenFixture() { overlayApplication(); }
    SteppedTime time;
    InMemoryUserDefaults defaults;
    OverlayLayoutPreferencesStore store{defaults};
    std::shared_ptr<OverlayScreens> screens = std::make_shared<FixedScreens>();
    OverlayWidgetEnvironment environment(ColorScheme scheme = ColorScheme::light) {
        return OverlayWidgetEnvironment{time.ticker, store, screens, scheme, false};
    }
};

}  // namespace pill::test
