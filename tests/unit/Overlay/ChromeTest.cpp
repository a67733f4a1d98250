// The chrome's drawing and motion on the real widgets: what the capsule clips, what the press effect scales,
// the shadows drawn whole in the room the widget keeps around its capsule (which no report includes), the
// orientation switch and the pause/resume glyph swap, and the screens placed in their panels.
#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QPainter>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "Overlay/MotionPresence.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/OverlayViews/OverlayViewParts.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/WidgetControls.h"
#include "ScreenTestSupport.h"

using namespace pill;
using namespace pill::test;

namespace {

// A row that paints every pixel of itself red.
class RedRow final : public QWidget {
public:
    // The capsule takes its size from this hint, so the outline test can expect exactly 200 by 48
    // and work out its sample points from a radius of 24 at the round ends.
    QSize sizeHint() const override { return QSize(200, 48); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::red); }
};

// The alpha check comes first in importance: a transparent or half-covered edge pixel may still
// carry red in its colour channels and must not count as painted. The other bounds leave room for
// antialiasing.
bool isRed(QRgb p) { return qAlpha(p) > 200 && qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60; }

// Pending events are run first so that posted layout and update work is done before the grab. The
// conversion to straight alpha lets the colour thresholds be read apart from the opacity.
QImage picture(QWidget* w) {
    QApplication::processEvents();
    return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The horizontal extent of the near-white pixels of `image` (the call-to-action's title and mark).
std::pair<int, int> whiteExtent(const QImage& image) {
    // With no matching pixel the start values survive: an image 100 wide gives {100, -1}, a width
    // of -101. A caller that asks for a minimum width therefore fails on an empty picture instead
    // of comparing nonsense.
    int lo = image.width(), hi = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) > 200 && qRed(p) > 225 && qGreen(p) > 225 && qBlue(p) > 225) {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        }
    }
    return {lo, hi};
}

class ChromeTest : public ::testing::Test, protected ScreenFixture {};

}  // namespace

// Flat red for the row and flat green for the bar let single pixels tell which of the two was
// drawn at a point and where the clip removed it.
TEST_F(ChromeTest, RowAndCountdownBarEndAtTheCapsuleOutline) {
    HoverRoot root;
    auto* widget = new OverlayWidget(environment());
    widget->setContent(new RedRow);
    widget->setCountdown(1.0);
    widget->setCountdownColor(QColor(Qt::green));
    root.hold(widget);
    const QImage image = picture(widget);
    const QRect capsule = widget->capsuleRect().toRect();
    ASSERT_EQ(capsule.size(), QSize(200, 48));
    // Inside the capsule the row shows; in the corners of its bounding box, outside the round ends, not.
    EXPECT_TRUE(isRed(image.pixel(capsule.center())));
    // With a height of 48 the round ends have a radius of 24, so 24 points in is where the
    // straight top edge begins. The row must be visible there almost up to the edge.
    EXPECT_TRUE(isRed(image.pixel(capsule.left() + 24, capsule.top() + 2)));
    // Each point lies outside the arc: (1, 1) is 23 points from the arc's centre (24, 24) both
    // ways, about 32.5 away, which is more than 24. The lower points sit 4 rows up, away from the
    // bottom edge where the bar runs, and (1, 43) is still about 30 away.
    for (QPoint corner : {capsule.topLeft() + QPoint(1, 1), capsule.topRight() + QPoint(-1, 1),
                          capsule.bottomLeft() + QPoint(1, -4), capsule.bottomRight() + QPoint(-1, -4)}) {
        SCOPED_TRACE(testing::Message() << corner.x() << "," << corner.y());
        EXPECT_FALSE(isRed(image.pixel(corner)));
    }
    // The bar along the bottom edge is cut by the round ends too.
    const QRgb barMiddle = image.pixel(capsule.center().x(), capsule.bottom() - 1);
    // This check gives the next one its meaning: a dark corner proves clipping only if the bar is
    // drawn at all.
    EXPECT_GT(qGreen(barMiddle), 200);
    // QRect::bottom() is the last pixel row inside the rectangle, so this is column 1 of row 47,
    // again about 32.5 from the arc's centre.
    const QRgb barCorner = image.pixel(capsule.left() + 1, capsule.bottom());
    EXPECT_LT(qGreen(barCorner), 100);
}

// Measures the label from its pixels instead of asking for its geometry, so the test notices if
// the button's shape shrinks while the title or the mark stays at full size.
TEST_F(ChromeTest, PressScalesTheWholeCallToActionLabel) {
    HoverRoot root;
    auto* prompt = new PromptOverlayView(environment(), QString("Zoom"), PromptActions{});
    root.hold(prompt);
    WidgetButton* start = prompt->startButton();
    // The resting extent is the yardstick for everything below, so it has to be taken before the
    // press.
    const auto [restLo, restHi] = whiteExtent(picture(start));
    ASSERT_GT(restHi - restLo, 30);

    QTest::mousePress(start, Qt::LeftButton, {}, start->rect().center());
    // The press effect is animated on the fixture's clock. Stepping past its end makes the scale
    // settle at 0.95, so that the picture is not taken half-way.
    time.step(300);
    EXPECT_NEAR(start->pressScale(), 0.95, 1e-6);
    const auto [lo, hi] = whiteExtent(picture(start));
    // Title and mark shrink about the button's centre with its shape.
    const double want = (restHi - restLo) * 0.95;
    // If the label were 60 pixels wide at rest, 57 would be expected. The tolerance is needed
    // because the extent is counted in whole pixels and antialiased edges may fall on either side
    // of the white threshold.
    EXPECT_NEAR(hi - lo, want, 2.5);
    EXPECT_NEAR((lo + hi) / 2.0, (restLo + restHi) / 2.0, 2.0);

    // Released (which starts: the label becomes "Starting…"), the label's views draw themselves again.
    QTest::mouseRelease(start, Qt::LeftButton, {}, start->rect().center());
    time.step(1000);
    EXPECT_EQ(start->pressScale(), 1.0);
    const auto [afterLo, afterHi] = whiteExtent(picture(start));
    // The new title is longer, so its extent must exceed the resting one. A label still drawn from
    // the old picture would not pass.
    EXPECT_GT(afterHi - afterLo, restHi - restLo);
}

TEST_F(ChromeTest, PressKeepsTheLabelStillWithReducedMotion) {
    HoverRoot root;
    OverlayWidgetEnvironment env = environment();
    // The flag has to be set before the view is built, since the view receives the environment in
    // its constructor.
    env.reduceMotion = true;
    auto* prompt = new PromptOverlayView(env, QString("Zoom"), PromptActions{});
    root.hold(prompt);
    WidgetButton* start = prompt->startButton();
    const auto rest = whiteExtent(picture(start));
    QTest::mousePress(start, Qt::LeftButton, {}, start->rect().center());
    time.step(300);
    EXPECT_EQ(start->pressScale(), 1.0);
    // Exact equality is possible here, unlike in the scaled case, because the same label is drawn
    // twice at the same size.
    EXPECT_EQ(whiteExtent(picture(start)), rest);
    QTest::mouseRelease(start, Qt::LeftButton, {}, start->rect().center());
}

// Covers two sides of one arrangement: the button's widget is larger than its visible shape so
// that the shadow fits, and that extra room must not swallow presses meant for its neighbours.
TEST_F(ChromeTest, SideButtonShadowIsDrawnWholeAndItsRoomTakesNoPresses) {
    HoverRoot root;
    int stops = 0;
    auto* recording = new RecordingOverlayView(environment(ColorScheme::dark), false,
                                               RecordingActions{{}, [&] { ++stops; }, {}, {}});
    root.hold(recording);
    // The side button appears on hover; the 600 ms let its entrance finish, so that the alpha
    // values below belong to the fully shown shadow.
    recording->setHovered(true);
    time.step(600);
    ASSERT_TRUE(recording->side()->isVisible());
    const QImage image = picture(recording);
    WidgetButton* side = recording->orientationButton();
    // shapeRect() is in the button's own coordinates and covers the visible shape without the
    // shadow's room. Shifting it by the button's position makes it usable on the picture.
    const QRect shape = side->shapeRect().translated(side->pos()).toRect();
    // Below the side button's shape its shadow goes on fading (it is cast 8 points down, blurred 18).
    const int x = shape.center().x();
    const int a14 = qAlpha(image.pixel(x, shape.bottom() + 14));
    const int a20 = qAlpha(image.pixel(x, shape.bottom() + 20));
    // A shadow cut off close to the shape would read 0 here. The following comparison only asks
    // that it does not grow darker further down.
    EXPECT_GT(a14, 0);
    EXPECT_GE(a14, a20);
    // Nothing is cut at the widget's own edges: its outermost rows and columns are clear.
    for (int i = 0; i < image.width(); ++i) {
        EXPECT_EQ(qAlpha(image.pixel(i, 0)), 0) << i;
        EXPECT_EQ(qAlpha(image.pixel(i, image.height() - 1)), 0) << i;
    }
    for (int j = 0; j < image.height(); ++j) {
        EXPECT_EQ(qAlpha(image.pixel(0, j)), 0) << j;
        EXPECT_EQ(qAlpha(image.pixel(image.width() - 1, j)), 0) << j;
    }
    // The side button's room overlaps the capsule's end; a press there still reaches the stop button.
    WidgetButton* stop = recording->stopButton();
    const QPoint inStop = stop->mapTo(&root, QPoint(28, 16));
    // Guards the choice of point: it must lie in the rectangles of both buttons, or the click
    // would reach the stop button without testing the overlap.
    ASSERT_TRUE(side->geometry().contains(side->parentWidget()->mapFrom(&root, inStop)));
    // The click goes to the window, so Qt itself looks up which child receives it. Sent straight
    // to the stop button, it would arrive even if the side button covered that spot.
    QTest::mouseClick(root.window()->windowHandle(), Qt::LeftButton, {}, inStop);
    EXPECT_EQ(stops, 1);
}

// The close badge takes the pointer in its circle only. The rest of its square, the room for its shadow, lies
// over the capsule's corner: there a click and the hover reach what lies under it, the logo button or the
// drag surface.
TEST_F(ChromeTest, TheCloseBadgeTakesThePointerInItsCircleOnly) {
    HoverRoot root;
    std::vector<std::string> calls;
    RecordingActions actions;
    actions.onOpenApp = [&] { calls.push_back("open"); };
    actions.onDismiss = [&] { calls.push_back("dismiss"); };
    auto* recording = new RecordingOverlayView(environment(), false, actions);
    root.hold(recording);
    // The badge shows while the capsule is hovered, so the pointer is brought in and the entrance
    // run to its end before anything is measured.
    root.pointTo(root.capsuleCentre());
    time.step(600);
    WidgetButton* badge = recording->closeBadge();
    ASSERT_TRUE(badge->isVisible());
    auto* logo = recording->findChild<WidgetButton*>("Open Pendrik");
    ASSERT_NE(logo, nullptr);
    // Adding half a pixel tests the pixel's centre, as an integer point names its top left corner.
    // On the edge of a circle that decides which side the pixel falls on.
    const auto inShape = [&root](WidgetButton* button, QPoint at) {
        return capsulePath(button->shapeRect()).contains(QPointF(button->mapFrom(&root, at)) + QPointF(0.5, 0.5));
    };
    QWindow* window = root.windowHandle();
    enum class Under { logo, surface, badge };
    // inCapsule is an offset from the capsule's top left corner, so a negative value lies outside
    // the capsule. inBadgeSquare and under are separate because the badge's square is larger than
    // its circle.
    struct Case {
        QPointF inCapsule;
        bool inBadgeSquare;
        Under under;
        const char* call;  // what a click there runs
    };
    // The points run across the badge's edge: (4, 4) is in the circle, (19, 19) is in the square
    // but belongs to the logo, and (22, 22) is outside the square. (16, 3) hits neither button's
    // shape, so the drag surface takes it and no action runs.
    const Case cases[] = {
        {{13, 16}, true, Under::logo, "open"},     {{17, 17}, true, Under::logo, "open"},
        {{19, 19}, true, Under::logo, "open"},     {{16, 3}, true, Under::surface, nullptr},
        {{10, 24}, false, Under::logo, "open"},    {{22, 22}, false, Under::logo, "open"},
        {{4, 4}, true, Under::badge, "dismiss"},   {{-2, 9}, true, Under::badge, "dismiss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inCapsule.x() << "," << c.inCapsule.y());
        const QPoint at = recording->mapTo(&root, (recording->capsuleRect().topLeft() + c.inCapsule).toPoint());
        // These three checks confirm the table against the real geometry before any behaviour is
        // tested. If a size or position changes, the failure shows up here as an outdated row and
        // not as a puzzling hover or click.
        ASSERT_EQ(QRect(badge->mapTo(&root, QPoint(0, 0)), badge->size()).contains(at), c.inBadgeSquare);
        ASSERT_EQ(inShape(badge, at), c.under == Under::badge);
        ASSERT_EQ(inShape(logo, at), c.under == Under::logo);
        // The list is shared by the whole loop, so without clearing it a call from an earlier case
        // would be counted again.
        calls.clear();

        root.pointTo(at);
        EXPECT_EQ(logo->isHovered(), c.under == Under::logo);
        EXPECT_EQ(badge->isHovered(), c.under == Under::badge);
        // Press and release are sent separately, and to the window, because the pressed states can
        // be seen only between the two.
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        EXPECT_EQ(recording->dragHandle()->isPressed(), c.under == Under::surface);
        EXPECT_EQ(badge->isDown(), c.under == Under::badge);
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
        // Comparing the whole list also catches a second call, for example when both the badge and
        // the logo react to one click.
        EXPECT_EQ(calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        if (c.under == Under::badge) {
            // Its tooltip comes up there as before.
            QWidget* there = root.childAt(at);
            ASSERT_NE(there, nullptr);
            const QPoint local = there->mapFrom(&root, at);
            QHelpEvent event(QEvent::ToolTip, local, there->mapToGlobal(local));
            QApplication::sendEvent(there, &event);
            EXPECT_TRUE(QToolTip::isVisible());
            EXPECT_EQ(QToolTip::text(), "Hide");
            QToolTip::hideText();
        }
        // One case lies outside the capsule, and a click may change what is shown. Going back to
        // the centre gives the next case the same hovered start.
        root.pointTo(root.capsuleCentre());
        time.step(300);
    }
}

TEST_F(ChromeTest, ReportsLeaveOutTheRoomAroundTheCapsule) {
    struct Case {
        const char* name;
        bool vertical;
    } cases[] = {{"horizontal", false}, {"vertical", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The orientation is put in the store before the view is built, so the view starts in it
        // and no switch runs.
        store.updateOrientation(c.vertical ? OverlayOrientation::vertical : OverlayOrientation::horizontal);
        HoverRoot root;
        std::optional<WidgetSize> reported;
        auto* recording = new RecordingOverlayView(environment(), false, RecordingActions{});
        // Installed before the widget is placed, so that a report made during placement is not
        // missed. The value is optional in order to tell no report from a report of zero size.
        recording->onReport = [&](const Rect&, const WidgetSize& s) { reported = s; };
        root.hold(recording);
        recording->moveCapsuleTo(QPoint(100, 30));
        const QRectF capsule = recording->capsuleRect();
        // moveCapsuleTo() places the capsule, not the widget: the widget's own corner lands
        // further up and left by the chrome margins.
        EXPECT_EQ(recording->mapTo(&root, capsule.topLeft().toPoint()), QPoint(100, 30));
        ASSERT_TRUE(reported.has_value());
        EXPECT_EQ(*reported, (WidgetSize{capsule.width(), capsule.height()}));
        // The short side is 48 in both orientations: the height of a row and the width of a
        // column.
        EXPECT_EQ(c.vertical ? reported->width : reported->height, 48);
        const QMargins m = recording->chromeMargins();
        EXPECT_EQ(recording->size(), (capsule.size().toSize().grownBy(m)));
        // Equal side margins keep the capsule centred in its widget, so centring one also centres
        // the other.
        EXPECT_EQ(m.left(), m.right());
        EXPECT_EQ(m.top(), OverlayWidget::canvasMargin);
        const Rect hot = recording->hotRect();
        EXPECT_EQ(hot.x, 100 - 6);
        EXPECT_EQ(hot.y, 30 - 6);
        // The hot rectangle starts 6 points before the capsule. Lying flat, it runs from 94 to 100
        // + width + 42, which takes in the side button's slot on the right, and ends level with
        // the capsule below. Upright, the extra 44 points are below and the right edge is level
        // with the capsule.
        EXPECT_EQ(hot.width, capsule.width() + 6 + (c.vertical ? 0 : 42));
        EXPECT_EQ(hot.height, capsule.height() + 6 + (c.vertical ? 44 : 0));
    }
}

TEST_F(ChromeTest, OrientationSwitchMorphsTheCapsuleAndReplacesTheRow) {
    struct Case {
        const char* name;
        bool reduceMotion;
    } cases[] = {{"full motion", false}, {"reduced motion", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives each pass, and the previous one left it vertical. Without this reset
        // the second pass would start as a column.
        store.updateOrientation(OverlayOrientation::horizontal);
        HoverRoot root;
        OverlayWidgetEnvironment env = environment();
        env.reduceMotion = c.reduceMotion;
        std::vector<WidgetSize> reports;
        auto* recording = new RecordingOverlayView(env, false, RecordingActions{});
        recording->onReport = [&](const Rect&, const WidgetSize& s) { reports.push_back(s); };
        root.hold(recording, QPoint(120, 40));
        const QSizeF row = recording->capsuleRect().size();
        // The positions are taken in the root's coordinates because the widget itself is resized
        // and moved during the switch; its own coordinates would hide a jump.
        const double centreX = recording->mapTo(&root, recording->capsuleRect().center().toPoint()).x();
        const int top = recording->mapTo(&root, recording->capsuleRect().topLeft().toPoint()).y();

        // Nothing is called on the view: it follows the change in the store. The checks below come
        // before any clock step, so they see the very first frame.
        store.toggleOrientation();
        // The new size is reported at once; the capsule still has its old shape.
        ASSERT_FALSE(reports.empty());
        // The report carries the final size while capsuleRect() gives the shape currently drawn.
        // The two differ until the morph has finished.
        const WidgetSize column = reports.back();
        EXPECT_EQ(column.width, 48);
        EXPECT_GT(column.height, 48);
        EXPECT_EQ(recording->capsuleRect().size(), row);
        EXPECT_TRUE(recording->isLayoutAnimating());
        // The old row fades out in front of the new column, which comes in through the content transition.
        QWidget* ghost = recording->dragHandle()->findChild<QWidget*>("previousContent");
        ASSERT_NE(ghost, nullptr);
        {
            // The old row alone, on transparency: nothing where the row draws nothing (its leading inset).
            QImage drawn(ghost->size(), QImage::Format_ARGB32_Premultiplied);
            drawn.fill(Qt::transparent);
            // With DrawChildren alone, render() leaves out the window background it would
            // otherwise paint, so the pixel shows only what the old row itself draws.
            ghost->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
            EXPECT_EQ(qAlpha(drawn.pixel(3, 3)), 0);
        }
        ASSERT_NE(recording->contentPresence(), nullptr);
        // The first frame is fully transparent in both modes. Reduced motion drops the scale and
        // the blur and keeps the fade.
        const WidgetMotionModifier entering = recording->contentPresence()->current();
        EXPECT_EQ(entering.opacity, 0);
        EXPECT_EQ(entering.scale, c.reduceMotion ? 1 : 0.96);
        EXPECT_EQ(entering.blur, c.reduceMotion ? 0 : 4);

        time.step(75, 75);
        const QSizeF mid = recording->capsuleRect().size();
        EXPECT_LT(mid.width(), row.width());
        EXPECT_GT(mid.width(), 48);
        if (c.reduceMotion) {
            // Linear over 0.15 s: half-way.
            EXPECT_NEAR(mid.width(), (row.width() + 48) / 2, 1);
            EXPECT_NEAR(mid.height(), (48 + column.height) / 2, 1);
        }
        // The capsule keeps its centre across and its top edge while it changes.
        EXPECT_NEAR(recording->mapTo(&root, recording->capsuleRect().center().toPoint()).x(), centreX, 1);
        EXPECT_EQ(recording->mapTo(&root, recording->capsuleRect().topLeft().toPoint()).y(), top);

        time.step(1000);
        // Objects released with deleteLater() stay children until their deferred delete is
        // delivered, and stepping the clock does not promise that. Without this line the old row
        // could still be found below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(recording->isLayoutAnimating());
        EXPECT_EQ(recording->capsuleRect().size(), QSizeF(column.width, column.height));
        EXPECT_EQ(recording->dragHandle()->findChild<QWidget*>("previousContent"), nullptr);
        const WidgetMotionModifier settled = recording->contentPresence()->current();
        EXPECT_TRUE(settled.isIdentity()) << settled.opacity << " " << settled.scale << " " << settled.blur;
        // The widget's own box must follow as well: the final capsule plus the margins, with no
        // room left over from the wider row.
        EXPECT_EQ(recording->size(), QSizeF(column.width, column.height).toSize().grownBy(recording->chromeMargins()));
        EXPECT_NEAR(recording->mapTo(&root, recording->capsuleRect().center().toPoint()).x(), centreX, 1);
    }
}

TEST_F(ChromeTest, PauseAndResumeGlyphsSwapFadingAndScaling) {
    struct Case {
        const char* name;
        bool reduceMotion;
        double enteringScale;
        // enteringScale is the size at which the new glyph starts; doneByMs is the time by which
        // the swap must be over.
        int doneByMs;
    } cases[] = {{"full motion", false, 0.7, 160}, {"reduced motion", true, 1.0, 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoverRoot root;
        OverlayWidgetEnvironment env = environment();
        env.reduceMotion = c.reduceMotion;
        auto* recording = new RecordingOverlayView(env, false, RecordingActions{});
        root.hold(recording);
        WidgetButton* pause = recording->pauseButton();
        // Progress 1 means that no swap is running, which is also the state of a button whose
        // glyph has never changed.
        EXPECT_EQ(pause->glyphSwapLook().progress, 1);

        recording->setPaused(true);
        // The glyph and the kind change at once; only the look is animated. Code that reads
        // glyph() during the swap already gets the new one.
        EXPECT_EQ(pause->glyph(), Glyph::play);
        EXPECT_TRUE(pause->kind().isProminent());
        WidgetButton::GlyphSwapLook look = pause->glyphSwapLook();
        EXPECT_EQ(look.progress, 0);
        EXPECT_EQ(look.oldOpacity, 1);
        EXPECT_EQ(look.oldScale, 1);
        EXPECT_EQ(look.newOpacity, 0);
        EXPECT_DOUBLE_EQ(look.newScale, c.enteringScale);
        const QColor secondary = OverlayPalette(ColorScheme::light).iconFill;
        // The fill starts from the ordinary icon colour although the kind is already prominent, so
        // the colour does not jump on the first frame.
        EXPECT_EQ(pause->currentFill().rgba(), secondary.rgba());

        time.step(60, 60);
        look = pause->glyphSwapLook();
        EXPECT_GT(look.progress, 0);
        EXPECT_LT(look.progress, 1);
        // The two opacities add up to 1 at each moment, as in a plain cross-fade; the tolerance
        // covers rounding.
        EXPECT_NEAR(look.oldOpacity + look.newOpacity, 1, 1e-9);
        if (c.reduceMotion) {
            EXPECT_EQ(look.oldScale, 1);
            EXPECT_EQ(look.newScale, 1);
        } else {
            EXPECT_LT(look.oldScale, 1);
            EXPECT_GT(look.oldScale, 0.7);
        }
        // Different from both end colours, so the fill is being blended and not switched at some
        // point.
        EXPECT_NE(pause->currentFill().rgba(), secondary.rgba());
        EXPECT_NE(pause->currentFill().rgba(), OverlayPalette(ColorScheme::light).go.rgba());

        // 60 ms are already spent, so full motion steps 160 - 60 + 1 = 101 more and ends at 161,
        // one past the limit. Reduced motion steps 91 and ends at 151.
        time.step(c.doneByMs - 60 + 1, 16);
        EXPECT_EQ(pause->glyphSwapLook().progress, 1);
        EXPECT_EQ(pause->currentFill().rgba(), OverlayPalette(ColorScheme::light).go.rgba());
    }
}

TEST_F(ChromeTest, ScreensFitTheirPanelsWithTheSideSlotShown) {
    // make builds the screen before the panel is shown; then, where given, changes it afterwards,
    // before its size is read.
    struct Case {
        const char* name;
        QSize panel;
        std::function<OverlayWidget*()> make;
        std::function<void(OverlayWidget*)> then;
    };
    const Case cases[] = {
        {"recording horizontal", QSize(448, 80),
         [&] {
             // The orientation must be in the store before the constructor runs, and it stays
             // there for later cases, so both recording cases set their own.
             store.updateOrientation(OverlayOrientation::horizontal);
             return new RecordingOverlayView(environment(), false, RecordingActions{});
         },
         {}},
        {"recording vertical", QSize(80, 234),
         [&] {
             store.updateOrientation(OverlayOrientation::vertical);
             return new RecordingOverlayView(environment(), true, RecordingActions{});
         },
         {}},
        {"prompt with a 200-point title, starting", QSize(448, 80),
         [&] {
             return new PromptOverlayView(environment(), QString("A meeting application with a very long name indeed"),
                                          PromptActions{});
         },
         [](OverlayWidget* w) {
             // The cast holds because this case's make returns a PromptOverlayView. Pairing this
             // step with another screen would be undefined behaviour.
             auto* prompt = static_cast<PromptOverlayView*>(w);
             QTest::mouseClick(prompt->startButton(), Qt::LeftButton, {}, prompt->startButton()->rect().center());
             EXPECT_EQ(prompt->startButton()->title(), QStringLiteral("Starting\u2026"));
             // The long title must fill its full 200 points, otherwise the case would not test the
             // wide prompt it is meant for.
             EXPECT_EQ(prompt->titleText()->width(), 200);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.setAttribute(Qt::WA_TranslucentBackground);
        panel.resize(c.panel);
        OverlayWidget* widget = c.make();
        // A child parented before the panel is shown appears together with it; added to a visible
        // parent, it would stay hidden until shown itself. The panel also deletes it at the end of
        // the pass.
        widget->setParent(&panel);
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        // An empty std::function must not be called, as that throws. The step comes before
        // capsuleSize() because a new title can change the width.
        if (c.then) c.then(widget);
        // As the panel places it: centred across, 8 points below the top.
        const WidgetSize size = widget->capsuleSize();
        // In the panel 80 wide, a column of 48 gets x = (80 - 48) / 2 = 16.
        widget->moveCapsuleTo(QPoint(static_cast<int>(std::round((c.panel.width() - size.width) / 2)), 8));
        widget->setHovered(true);
        time.step(600);
        const QRect inside(QPoint(0, 0), c.panel);
        const QRect capsule(widget->mapTo(&panel, widget->capsuleRect().topLeft().toPoint()),
                            widget->capsuleRect().size().toSize());
        EXPECT_TRUE(inside.contains(capsule)) << capsule.x() << "," << capsule.y() << " " << capsule.width() << "x"
                                              << capsule.height();
        ASSERT_TRUE(widget->side()->isVisible());
        auto* side = static_cast<WidgetButton*>(widget->side());
        // The visible shape is what has to fit, not the button's widget, which also includes the
        // room for the shadow.
        const QRect sideShape = side->shapeRect().translated(side->mapTo(&panel, QPoint(0, 0))).toRect();
        EXPECT_TRUE(inside.contains(sideShape)) << sideShape.x() << "," << sideShape.y() << " " << sideShape.width()
                                                << "x" << sideShape.height();
        WidgetButton* badge = widget->closeBadge();
        const QRect badgeShape = badge->shapeRect().translated(badge->mapTo(&panel, QPoint(0, 0))).toRect();
        EXPECT_TRUE(inside.contains(badgeShape));
        const Rect hot = widget->hotRect();
        EXPECT_GE(hot.x, 0);
        EXPECT_GE(hot.y, 0);
        EXPECT_LE(hot.x + hot.width, c.panel.width());
        // For a column the hot rectangle starts at 8 - 6 = 2 and is 50 longer than the capsule, so
        // in a panel 234 high the capsule may be at most 182.
        EXPECT_LE(hot.y + hot.height, c.panel.height());
    }
}

TEST_F(ChromeTest, HidingDuringASwitchLeavesNothingRunning) {
    store.updateOrientation(OverlayOrientation::horizontal);
    HoverRoot root;
    auto* recording = new RecordingOverlayView(environment(), false, RecordingActions{});
    root.hold(recording);
    recording->setHovered(true);
    // The side button is fully shown first, so the switch has to deal with it as well as with the
    // capsule.
    time.step(600);
    store.toggleOrientation();
    time.step(50, 50);
    ASSERT_TRUE(recording->isLayoutAnimating());
    // No clock step or event processing follows, so everything checked below has to be finished by
    // the time hide() returns.
    recording->hide();
    EXPECT_FALSE(recording->isLayoutAnimating());
    EXPECT_FALSE(recording->isSideTucked());
    // Unlike the switch test, no deferred deletes are delivered here: the old row must already
    // have left the drag handle.
    EXPECT_EQ(recording->dragHandle()->findChild<QWidget*>("previousContent"), nullptr);
    // The interrupted morph jumps to its target and does not freeze between the two shapes.
    EXPECT_EQ(recording->capsuleRect().size(),
              QSizeF(recording->capsuleSize().width, recording->capsuleSize().height));
    // An idle ticker shows that no animation is still registered, so a hidden widget asks for no
    // more frames.
    EXPECT_TRUE(time.ticker.isIdle());
}
