// The window controller with injected screens and the main loop on a manual clock: sizes and places by
// presentation, the delayed hide, the grow-now/shrink-later rule, saved positions, size reports, layout
// and screen changes, and show/hide/toggle with the input shape.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include "Overlay/DragHandle.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayWidget.h"
#include "PanelTestSupport.h"

using namespace pill;
using namespace pill::test;

namespace {

// Default places on the 1920 x 1080 screen, 16 points below its top.
const Rect horizontalDefault{736, 984, 448, 80};
const Rect verticalDefault{920, 830, 80, 234};

class WindowControllerTest : public ::testing::Test, protected PanelWorld {
protected:
    std::unique_ptr<OverlayWindowController> controller = makeController();
    OverlayPanel& panel() { return controller->panel(); }
    void present(const OverlayPresentation& p) {
        store.set(p, "test");
        settle();
    }
};

void expectRect(const Rect& actual, const Rect& expected) {
    EXPECT_DOUBLE_EQ(actual.x, expected.x);
    EXPECT_DOUBLE_EQ(actual.y, expected.y);
    EXPECT_DOUBLE_EQ(actual.width, expected.width);
    EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

// A mouse event at a global point, delivered to `target` as the window system would.
void sendMouse(QWidget* target, QEvent::Type type, QPointF global, Qt::MouseButtons buttons) {
    const QPointF local = target->mapFromGlobal(global);
    QMouseEvent event(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

}  // namespace

TEST_F(WindowControllerTest, StartsHiddenWithTheStartUpBandAndNoTimers) {
    EXPECT_FALSE(panel().isVisible());
    expectRect(panel().frame(), Rect{0, 920, 1920, 160});
    EXPECT_DOUBLE_EQ(controller->topPadding(), 16);
    // The start-up hide of a panel never shown only hides it again.
    advance(200);
    EXPECT_FALSE(panel().isVisible());
    EXPECT_FALSE(controller->hasPendingHide());
}

TEST_F(WindowControllerTest, SizesAndDefaultPlacesByPresentation) {
    struct Case {
        OverlayPresentation presentation;
        OverlayOrientation orientation;
        Rect frame;
    };
    const Case cases[] = {
        {OverlayPresentation::prompt(), OverlayOrientation::horizontal, horizontalDefault},
        {OverlayPresentation::recording(), OverlayOrientation::horizontal, horizontalDefault},
        {OverlayPresentation::recording(), OverlayOrientation::vertical, verticalDefault},
        {OverlayPresentation::prompt(), OverlayOrientation::vertical, horizontalDefault},
        {OverlayPresentation::processing(), OverlayOrientation::vertical, horizontalDefault},
        {OverlayPresentation::processed("tx"), OverlayOrientation::vertical, horizontalDefault},
        {OverlayPresentation::error(std::nullopt), OverlayOrientation::horizontal, horizontalDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presentation.logText());
        layoutStore.updateOrientation(c.orientation);
        present(OverlayPresentation::hidden());
        advance(200);
        ASSERT_FALSE(panel().isVisible());
        present(c.presentation);
        EXPECT_TRUE(panel().isVisible());
        // A hidden panel takes its frame at once.
        expectRect(panel().frame(), c.frame);
        EXPECT_FALSE(controller->hasPendingShrink());
    }
}

TEST_F(WindowControllerTest, HiddenThenPromptWithinTheHideDelayStaysVisible) {
    present(OverlayPresentation::prompt());
    present(OverlayPresentation::hidden());
    EXPECT_TRUE(controller->hasPendingHide());
    advance(100);
    EXPECT_TRUE(panel().isVisible());
    present(OverlayPresentation::prompt());
    EXPECT_FALSE(controller->hasPendingHide());
    advance(1000);
    EXPECT_TRUE(panel().isVisible());
}

TEST_F(WindowControllerTest, HiddenOrdersThePanelOutAfterTheHideDelay) {
    present(OverlayPresentation::prompt());
    present(OverlayPresentation::hidden());
    advance(170);
    EXPECT_TRUE(panel().isVisible());
    advance(10);
    EXPECT_FALSE(panel().isVisible());
    EXPECT_FALSE(controller->hasPendingHide());
}

TEST_F(WindowControllerTest, GrowsToTheUnionAtOnceAndShrinksToTheTargetAfterTheShrinkDelay) {
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    present(OverlayPresentation::recording());
    expectRect(panel().frame(), verticalDefault);

    present(OverlayPresentation::processing());
    const Rect both{736, 830, 448, 234};
    expectRect(panel().frame(), both);
    EXPECT_TRUE(controller->hasPendingShrink());
    advance(440);
    expectRect(panel().frame(), both);
    advance(10);
    expectRect(panel().frame(), horizontalDefault);
    EXPECT_FALSE(controller->hasPendingShrink());
}

TEST_F(WindowControllerTest, ASecondChangeWithinTheShrinkDelayRestartsFromTheUnion) {
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    present(OverlayPresentation::recording());
    present(OverlayPresentation::processing());
    const Rect both{736, 830, 448, 234};
    advance(300);
    present(OverlayPresentation::recording());  // back to the vertical panel, inside the union
    expectRect(panel().frame(), both);
    // The first shrink (due 150 ms from now) is gone; the new one is due 450 ms after the second change.
    advance(200);
    expectRect(panel().frame(), both);
    advance(240);
    expectRect(panel().frame(), both);
    advance(10);
    expectRect(panel().frame(), verticalDefault);
}

TEST_F(WindowControllerTest, PromptToHorizontalRecordingAtTheDefaultPlaceSetsNoFrame) {
    present(OverlayPresentation::prompt());
    int geometryEvents = 0;
    struct Counter : QObject {
        int* n;
        explicit Counter(int* count) : n(count) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Move || e->type() == QEvent::Resize) ++*n;
            return false;
        }
    } counter(&geometryEvents);
    panel().installEventFilter(&counter);
    present(OverlayPresentation::recording());
    advance(500);
    panel().removeEventFilter(&counter);
    EXPECT_EQ(geometryEvents, 0);
    expectRect(panel().frame(), horizontalDefault);
    EXPECT_FALSE(controller->hasPendingShrink());
}

TEST_F(WindowControllerTest, APanelWithAPendingHideJumpsStraightToTheTarget) {
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    present(OverlayPresentation::recording());
    present(OverlayPresentation::hidden());
    ASSERT_TRUE(controller->hasPendingHide());
    present(OverlayPresentation::processing());
    expectRect(panel().frame(), horizontalDefault);
    EXPECT_FALSE(controller->hasPendingShrink());
    EXPECT_TRUE(panel().isVisible());
}

TEST_F(WindowControllerTest, ASavedPositionDraggedOffScreenClampsTheWidgetNotThePanel) {
    present(OverlayPresentation::prompt());
    settle();
    ASSERT_TRUE(controller->widgetSize().has_value());
    const WidgetSize widget = *controller->widgetSize();
    // Far past the top-left corner of the screen.
    layoutStore.updatePosition(-400, 1300);
    settle();
    advance(450);
    const Rect frame = panel().frame();
    const Rect inPanel = controller->widgetRect(WidgetSize{448, 80});
    EXPECT_DOUBLE_EQ(inPanel.height, widget.height);
    // The widget's own rectangle touches the work area's left and top edges; the panel sticks out.
    EXPECT_DOUBLE_EQ(frame.x + inPanel.x, 0);
    EXPECT_DOUBLE_EQ(frame.y + inPanel.y + inPanel.height, 1080);
    EXPECT_LT(frame.x, 0);
    EXPECT_GT(frame.y + frame.height, 1080);

    // Below the dock at the bottom right: the widget rests on the work area's bottom and right edges.
    layoutStore.updatePosition(1900, 20);
    settle();
    advance(450);
    const Rect low = panel().frame();
    EXPECT_DOUBLE_EQ(low.x + inPanel.x + inPanel.width, 1920);
    EXPECT_DOUBLE_EQ(low.y + inPanel.y, 30);
}

TEST_F(WindowControllerTest, ASavedPositionKeepsTheVerticalAxisAndTheTopEdge) {
    layoutStore.updatePosition(300, 700);
    present(OverlayPresentation::recording());
    expectRect(panel().frame(), Rect{300, 620, 448, 80});
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    settle();
    // Grows to the union first, then takes the vertical frame on the same axis and top.
    advance(450);
    expectRect(panel().frame(), Rect{300 + 184, 700 - 234, 80, 234});
}

TEST_F(WindowControllerTest, SizeReportFilters) {
    struct Step {
        WidgetSize report;
        std::optional<WidgetSize> stored;
    };
    const Step steps[] = {
        {{0, 0}, std::nullopt},          // never stored
        {{120, 0}, std::nullopt},        // a zero dimension
        {{200, 48}, WidgetSize{200, 48}},  // the first report
        {{200.4, 48.4}, WidgetSize{200, 48}},  // under 0.5 in both
        {{200.5, 48}, WidgetSize{200.5, 48}},  // 0.5 in width
        {{200.5, 48.5}, WidgetSize{200.5, 48.5}},  // 0.5 in height
        {{-3, 48}, WidgetSize{200.5, 48.5}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.report.width << " x " << s.report.height);
        const auto before = controller->widgetSize();
        controller->contentView().onWidgetSizeChange(s.report);
        // Re-posted, not handled inside the report.
        EXPECT_EQ(controller->widgetSize(), before);
        settle();
        EXPECT_EQ(controller->widgetSize(), s.stored);
    }
}

TEST_F(WindowControllerTest, SizeReportsMoveThePanelOnlyWithASavedPositionWhileShown) {
    // Near the right edge: the clamp depends on the widget's width.
    layoutStore.updatePosition(1700, 700);
    present(OverlayPresentation::hidden());
    controller->contentView().onWidgetSizeChange(WidgetSize{400, 48});
    settle();
    expectRect(panel().frame(), Rect{0, 920, 1920, 160});  // hidden: nothing moves

    present(OverlayPresentation::prompt());
    settle();
    const Rect shown = panel().frame();
    controller->contentView().onWidgetSizeChange(WidgetSize{440, 48});
    settle();
    advance(450);
    const Rect wider = panel().frame();
    EXPECT_LT(wider.x, shown.x);
    EXPECT_DOUBLE_EQ(wider.x + (448 - 440) / 2.0 + 440, 1920);
}

TEST_F(WindowControllerTest, AtTheDefaultPlaceSizeReportsMoveNothing) {
    present(OverlayPresentation::prompt());
    controller->contentView().onWidgetSizeChange(WidgetSize{440, 48});
    settle();
    expectRect(panel().frame(), horizontalDefault);
}

TEST_F(WindowControllerTest, LayoutAndScreenChangesWhileHiddenMoveNothing) {
    present(OverlayPresentation::prompt());
    present(OverlayPresentation::hidden());
    advance(200);
    layoutStore.updatePosition(100, 500);
    screens->set({PanelScreen{Rect{0, 0, 1280, 800}, Rect{0, 0, 1280, 800}, 0}});
    settle();
    EXPECT_FALSE(panel().isVisible());
    // The next presentation places the panel on the new screen by the saved position.
    present(OverlayPresentation::prompt());
    expectRect(panel().frame(), Rect{100, 420, 448, 80});
}

TEST_F(WindowControllerTest, AScreenChangeRePlacesAShownPanel) {
    present(OverlayPresentation::prompt());
    EXPECT_EQ(panel().geometry(), QRect(736, 16, 448, 80));
    screens->set({PanelScreen{Rect{0, 0, 1280, 800}, Rect{0, 0, 1280, 770}, 0}});
    // Delivered through the main loop.
    EXPECT_EQ(panel().geometry(), QRect(736, 16, 448, 80));
    settle();
    advance(450);
    expectRect(panel().frame(), Rect{416, 704, 448, 80});
    EXPECT_EQ(panel().geometry(), QRect(416, 16, 448, 80));
}

// Saved places are measured from the main screen's bottom-left corner across as well as up, wherever the
// main screen lies among the others.
TEST_F(WindowControllerTest, ASavedPlaceIsMeasuredFromTheMainScreensCornerAcrossAndUp) {
    struct Case {
        const char* name;
        std::vector<PanelScreen> screens;
        QRect place;  // in the toolkit's space
    };
    const PanelScreen rightMain{Rect{1920, 0, 2560, 1440}, Rect{1920, 0, 2560, 1440}, 0};
    const PanelScreen leftMain{Rect{0, 0, 2560, 1440}, Rect{0, 0, 2560, 1440}, 0};
    const Case cases[] = {
        {"main screen right of another", {rightMain, PanelScreen{Rect{0, 360, 1920, 1080}, Rect{0, 360, 1920, 1080}, 0}},
         QRect(1920 + 500, 1440 - 1100, 448, 80)},
        {"main screen left of another", {leftMain, PanelScreen{Rect{2560, 0, 1920, 1080}, Rect{2560, 0, 1920, 1080}, 0}},
         QRect(500, 1440 - 1100, 448, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screens->set(c.screens);
        layoutStore.updatePosition(500, 1100);
        present(OverlayPresentation::prompt());
        advance(450);
        EXPECT_EQ(panel().geometry(), c.place);
        expectRect(panel().frame(), Rect{500, 1020, 448, 80});
        present(OverlayPresentation::hidden());
        advance(200);
    }
}

// A monitor unplugged from the main screen's left, and plugged in there again, leaves a saved widget where
// it was on the main screen.
TEST_F(WindowControllerTest, AMonitorComingOrGoingLeftOfTheMainScreenLeavesASavedPlaceOnIt) {
    const PanelScreen left{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, 0};
    const std::vector<PanelScreen> withLeft{PanelScreen{Rect{1920, 0, 2560, 1440}, Rect{1920, 0, 2560, 1440}, 0}, left};
    const std::vector<PanelScreen> alone{PanelScreen{Rect{0, 0, 2560, 1440}, Rect{0, 0, 2560, 1440}, 0}};
    screens->set(withLeft);
    layoutStore.updatePosition(456, 1024);
    present(OverlayPresentation::prompt());
    advance(450);
    EXPECT_EQ(panel().geometry(), QRect(1920 + 456, 416, 448, 80));
    // Moved as any change while shown: grown to both places at once, shrunk to the new one later.
    screens->set(alone);
    settle();
    advance(450);
    EXPECT_EQ(panel().geometry(), QRect(456, 416, 448, 80));
    screens->set(withLeft);
    settle();
    advance(450);
    EXPECT_EQ(panel().geometry(), QRect(1920 + 456, 416, 448, 80));
}

TEST_F(WindowControllerTest, ATopSafeAreaInsetGivesTheLargerTopPaddingOnce) {
    screens->set({PanelScreen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1050}, 24}});
    auto padded = makeController();
    EXPECT_DOUBLE_EQ(padded->topPadding(), 32);
    screens->set({PanelScreen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1050}, 0}});
    settle();
    EXPECT_DOUBLE_EQ(padded->topPadding(), 32);
    padded.reset();
    // No screen at all: origin (0, 0).
    screens->set({});
    auto bare = makeController();
    EXPECT_DOUBLE_EQ(bare->topPadding(), 16);
    EXPECT_EQ(bare->panelFrame(WidgetSize{448, 80}), (Rect{0, 0, 448, 80}));
}

TEST_F(WindowControllerTest, ToggleAndHideKeepFrameContentAndPendingWork) {
    controller->toggle();
    EXPECT_TRUE(panel().isVisible());
    // Shown with no widget: nothing takes the pointer.
    EXPECT_FALSE(panel().inputShape().has_value());
    controller->toggle();
    EXPECT_FALSE(panel().isVisible());

    present(OverlayPresentation::prompt());
    ASSERT_TRUE(panel().inputShape().has_value());
    const QRect shape = *panel().inputShape();
    const Rect hot = controller->contentView().hotRect();
    EXPECT_EQ(shape, QRect(int(hot.x), int(hot.y), int(hot.width), int(hot.height)));
    controller->toggle();
    EXPECT_FALSE(panel().isVisible());
    EXPECT_FALSE(panel().inputShape().has_value());
    controller->toggle();
    EXPECT_EQ(panel().inputShape(), shape);
    expectRect(panel().frame(), horizontalDefault);
    EXPECT_EQ(store.presentation.get(), OverlayPresentation::prompt());

    // hide() cancels nothing: a pending shrink still lands.
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    present(OverlayPresentation::recording());
    present(OverlayPresentation::processing());
    ASSERT_TRUE(controller->hasPendingShrink());
    controller->hide();
    EXPECT_FALSE(panel().inputShape().has_value());
    advance(450);
    expectRect(panel().frame(), horizontalDefault);
}

// Ordering the panel out with the toggle is not the screen leaving: its countdown runs on and dismisses it
// on time, shown again or not, and showing it again does not start the count afresh.
TEST_F(WindowControllerTest, AToggledOffScreenStillCountsDownToItsDismissal) {
    struct Case {
        const char* name;
        OverlayPresentation presentation;
        int64_t dismissAfterMs;
    };
    const Case cases[] = {{"processed", OverlayPresentation::processed(std::string("tx")), 10000},
                          {"error", OverlayPresentation::error(std::string("failed")), 10000},
                          {"prompt", OverlayPresentation::prompt(), 25000}};
    for (const Case& c : cases) {
        for (const bool shownAgain : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shownAgain ? ", shown again" : ", left hidden"));
            present(OverlayPresentation::hidden());
            advance(1000);
            actions.calls.clear();
            present(c.presentation);
            ASSERT_TRUE(panel().isVisible());
            advance(c.dismissAfterMs / 2);
            controller->toggle();
            ASSERT_FALSE(panel().isVisible());
            if (shownAgain) {
                advance(1000);
                controller->toggle();
                ASSERT_TRUE(panel().isVisible());
            }
            advance(c.dismissAfterMs - c.dismissAfterMs / 2 - (shownAgain ? 1000 : 0) - 200);
            EXPECT_TRUE(actions.calls.empty()) << actions.calls.front();
            advance(400);
            ASSERT_EQ(actions.calls.size(), 1u);
            EXPECT_EQ(actions.calls[0].rfind("dismissOverlayPrompt(", 0), 0u) << actions.calls[0];
            if (!panel().isVisible()) controller->toggle();
        }
    }
}

TEST_F(WindowControllerTest, APressOnTheDragSurfaceCancelsAPendingShrink) {
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    present(OverlayPresentation::recording());
    present(OverlayPresentation::processing());
    const Rect both{736, 830, 448, 234};
    ASSERT_TRUE(controller->hasPendingShrink());
    advance(200);
    OverlayWidget* screen = controller->contentView().currentScreen();
    ASSERT_NE(screen, nullptr);
    QTest::mousePress(screen->dragHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_FALSE(controller->hasPendingShrink());
    // The panel keeps its size under the pointer.
    advance(500);
    expectRect(panel().frame(), both);
    QTest::mouseRelease(screen->dragHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    settle();
    // A press that never became a drag saves nothing.
    EXPECT_FALSE(layoutStore.current.get().hasCustomPosition);
    // Released, the panel takes the place it was held from.
    advance(450);
    expectRect(panel().frame(), horizontalDefault);
}

TEST_F(WindowControllerTest, ADragDuringAPendingShrinkSavesWhereTheWidgetWasLeft) {
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    present(OverlayPresentation::recording());
    present(OverlayPresentation::processing());
    DragHandle* handle = controller->contentView().currentScreen()->dragHandle();
    const QPointF start = handle->mapToGlobal(QPointF(10, 10));
    sendMouse(handle, QEvent::MouseButtonPress, start, Qt::LeftButton);
    // The user holds still past the shrink's time, then drags 100 points right and 50 down.
    advance(500);
    sendMouse(handle, QEvent::MouseMove, start + QPointF(50, 25), Qt::LeftButton);
    sendMouse(handle, QEvent::MouseMove, start + QPointF(100, 50), Qt::LeftButton);
    sendMouse(handle, QEvent::MouseButtonRelease, start + QPointF(100, 50), Qt::NoButton);
    // The union panel (736, 830, 448, 234) moved by (100, -50): its axis and top are saved.
    const OverlayLayoutPreferences saved = layoutStore.current.get();
    EXPECT_TRUE(saved.hasCustomPosition);
    EXPECT_DOUBLE_EQ(saved.left, 836);
    EXPECT_DOUBLE_EQ(saved.top, 1014);
    // The processing panel then takes the saved place: its top edge, and so the widget, stay where they were.
    settle();
    advance(450);
    expectRect(panel().frame(), Rect{836, 934, 448, 80});
}

// On a main screen right of another, a drag saves the place measured from the main screen's left edge, and
// the widget is then placed where it was left.
TEST_F(WindowControllerTest, ADragOnAMainScreenRightOfAnotherSavesItsPlaceFromTheMainScreensEdge) {
    screens->set({PanelScreen{Rect{1920, 0, 2560, 1440}, Rect{1920, 0, 2560, 1440}, 0},
                  PanelScreen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, 0}});
    present(OverlayPresentation::prompt());
    advance(450);
    // The default place: centred on the main screen, 16 points below its top.
    ASSERT_EQ(panel().geometry(), QRect(1920 + 1280 - 224, 16, 448, 80));
    DragHandle* handle = controller->contentView().currentScreen()->dragHandle();
    const QPointF start = handle->mapToGlobal(QPointF(10, 10));
    sendMouse(handle, QEvent::MouseButtonPress, start, Qt::LeftButton);
    sendMouse(handle, QEvent::MouseMove, start + QPointF(50, 25), Qt::LeftButton);
    sendMouse(handle, QEvent::MouseMove, start + QPointF(100, 50), Qt::LeftButton);
    EXPECT_EQ(panel().geometry(), QRect(1920 + 1280 - 224 + 100, 66, 448, 80));
    sendMouse(handle, QEvent::MouseButtonRelease, start + QPointF(100, 50), Qt::NoButton);
    const OverlayLayoutPreferences saved = layoutStore.current.get();
    EXPECT_DOUBLE_EQ(saved.left, 1280 - 224 + 100);
    EXPECT_DOUBLE_EQ(saved.top, 1440 - 66);
    settle();
    advance(450);
    EXPECT_EQ(panel().geometry(), QRect(1920 + 1280 - 224 + 100, 66, 448, 80));
}

// Whatever would move the panel while its drag surface is held waits for the release: the panel stays
// under the pointer, the drag saves where the user left it, and the panel is then placed there.
TEST_F(WindowControllerTest, NothingMovesThePanelWhileItsDragSurfaceIsHeld) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the prompt's application changes (the widget grows)",
         [this] {
             store.setPrompt(std::string("Microsoft Teams Meeting Room"), "test");
             QCoreApplication::sendPostedEvents();  // the row's new layout
         }},
        {"the screens change", [this] { screens->set(screens->list); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present(OverlayPresentation::hidden());
        advance(1000);
        layoutStore.updatePosition(300, 700);
        store.setPrompt(std::string("Zoom"), "test");
        settle();
        advance(1000);
        expectRect(panel().frame(), Rect{300, 620, 448, 80});
        DragHandle* handle = controller->contentView().currentScreen()->dragHandle();
        const QPointF start = handle->mapToGlobal(QPointF(10, 10));
        sendMouse(handle, QEvent::MouseButtonPress, start, Qt::LeftButton);
        sendMouse(handle, QEvent::MouseMove, start + QPointF(300, 200), Qt::LeftButton);
        const Rect dragged{600, 420, 448, 80};
        expectRect(panel().frame(), dragged);

        c.change();
        settle();
        advance(500);
        expectRect(panel().frame(), dragged);
        sendMouse(handle, QEvent::MouseButtonRelease, start + QPointF(300, 200), Qt::NoButton);
        EXPECT_DOUBLE_EQ(layoutStore.current.get().left, 600);
        EXPECT_DOUBLE_EQ(layoutStore.current.get().top, 500);
        settle();
        advance(500);
        expectRect(panel().frame(), dragged);
    }
}

// A drag under way when its screen leaves ends there: the panel stays where the user has brought it, that
// place is saved and the next screen shows there; the pointer moves the panel no more.
TEST_F(WindowControllerTest, ADragUnderWayWhenItsScreenLeavesEndsWhereThePanelIs) {
    present(OverlayPresentation::prompt());
    advance(1000);
    expectRect(panel().frame(), horizontalDefault);
    DragHandle* handle = controller->contentView().currentScreen()->dragHandle();
    const QPointF start = handle->mapToGlobal(QPointF(10, 10));
    sendMouse(handle, QEvent::MouseButtonPress, start, Qt::LeftButton);
    sendMouse(handle, QEvent::MouseMove, start + QPointF(300, 200), Qt::LeftButton);
    const Rect dragged{736 + 300, 984 - 200, 448, 80};
    expectRect(panel().frame(), dragged);

    present(OverlayPresentation::processing());
    EXPECT_FALSE(controller->contentView().isDragSurfacePressed());
    EXPECT_DOUBLE_EQ(layoutStore.current.get().left, 736 + 300);
    EXPECT_DOUBLE_EQ(layoutStore.current.get().top, 984 - 200 + 80);
    sendMouse(handle, QEvent::MouseMove, start + QPointF(400, 300), Qt::LeftButton);
    sendMouse(handle, QEvent::MouseButtonRelease, start + QPointF(400, 300), Qt::NoButton);
    expectRect(panel().frame(), dragged);
    advance(1000);
    expectRect(panel().frame(), dragged);
    EXPECT_DOUBLE_EQ(layoutStore.current.get().left, 736 + 300);
}

// A press that ends without a release (its screen leaves, or the panel is ordered out under it) holds
// nothing back: the panel takes its place.
TEST_F(WindowControllerTest, APressEndedWithoutAReleaseHoldsNothingBack) {
    struct Case {
        const char* name;
        bool orderOut;
    };
    const Case cases[] = {{"the screen leaves", false}, {"the panel is ordered out", true}};
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present(OverlayPresentation::hidden());
        advance(1000);
        present(OverlayPresentation::prompt());
        advance(1000);
        expectRect(panel().frame(), horizontalDefault);
        QTest::mousePress(controller->contentView().currentScreen()->dragHandle(), Qt::LeftButton, {}, QPoint(10, 10));
        ASSERT_TRUE(controller->contentView().isDragSurfacePressed());
        if (c.orderOut) controller->toggle();
        present(OverlayPresentation::recording());
        advance(1000);
        EXPECT_FALSE(controller->contentView().isDragSurfacePressed());
        expectRect(panel().frame(), verticalDefault);
    }
}

// Once the display is gone the toolkit must not run again: the controller lets go of every store it
// followed (its screens' included), its pending work is cancelled and work already posted finds nobody.
// The panel stays as it was left.
TEST_F(WindowControllerTest, AnAbandonedControllerFollowsNothingOfTheCoreAnyMore) {
    layoutStore.updateOrientation(OverlayOrientation::vertical);
    present(OverlayPresentation::recording());
    present(OverlayPresentation::processing());
    ASSERT_TRUE(controller->hasPendingShrink());
    // A screen change whose placing is posted on the main loop but has not run yet.
    screens->set({PanelScreen{Rect{0, 0, 1280, 800}, Rect{0, 0, 1280, 770}, 0}});
    const Rect frame = panel().frame();
    ASSERT_TRUE(panel().isVisible());

    controller->abandon();
    EXPECT_FALSE(controller->hasPendingShrink());
    EXPECT_FALSE(controller->hasPendingHide());
    EXPECT_EQ(store.presentation.subscriberCount(), 0u);
    EXPECT_EQ(store.promptTriggeringApp.subscriberCount(), 0u);
    EXPECT_EQ(layoutStore.current.subscriberCount(), 0u);
    EXPECT_EQ(actions.phaseValue.subscriberCount(), 0u);
    EXPECT_EQ(screens->changes.subscriberCount(), 0u);

    settle();
    present(OverlayPresentation::hidden());
    layoutStore.updateOrientation(OverlayOrientation::horizontal);
    actions.phaseValue.set(MarletPhase::recording(true));
    advance(1000);
    expectRect(panel().frame(), frame);
    EXPECT_TRUE(panel().isVisible());
}
