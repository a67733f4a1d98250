// The chrome's, controls' and screens' rules as tables, with no application object: hot rectangles and
// their merge, the countdown width, when the side slot and badge show, the drag threshold and report,
// the coordinate conversions, control fills, the logo shift, and the screens' texts and looks.
#include <gtest/gtest.h>

#include <cmath>

#include "Overlay/NuboLogoMark.h"
#include "Overlay/OverlayPalette.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/WidgetControls.h"
#include "Overlay/WidgetGeometry.h"

using namespace pill;
namespace G = pill::WidgetGeometry;

// The hot area runs 6 units past the capsule on the left and top only; its right and bottom edges
// stay on the capsule's. For this capsule that is 100 - 6 = 94 and 50 - 6 = 44, with width 206 and
// height 54, so the edges are still at 300 and 98. A side slot then lengthens one dimension:
// trailing adds 42 to the width (206 to 248), bottom adds 44 to the height (54 to 98). The two
// amounts differ, so one can't stand in for the other.
TEST(WidgetGeometry, HotRectGrowsLeftAndTopAndReachesTheSideSlot) {
    const Rect capsule{100, 50, 200, 48};
    struct Case {
        const char* name;
        bool hasSide;
        // Counts only while hasSide is true: both rows without a side expect the same rectangle
        // whatever the placement.
        WidgetSidePlacement placement;
        Rect want;
    } cases[] = {
        {"trailing side", true, WidgetSidePlacement::trailing, {94, 44, 248, 54}},
        {"bottom side", true, WidgetSidePlacement::bottom, {94, 44, 206, 98}},
        {"no side", false, WidgetSidePlacement::trailing, {94, 44, 206, 54}},
        {"no side, bottom placement", false, WidgetSidePlacement::bottom, {94, 44, 206, 54}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(G::hotRect(capsule, c.hasSide, c.placement), c.want);
    }
}

TEST(WidgetGeometry, MergeIsUnionOfRectsAndLargestOfEachSize) {
    // Nothing to merge is a valid input and gives the null rectangle, just as the sizes below fall
    // back to 0 x 0.
    EXPECT_TRUE(G::isNull(G::mergeHotRects({})));
    EXPECT_EQ(G::mergeSizes({}), (WidgetSize{0, 0}));
    const Rect a{94, 44, 248, 54}, b{10, 100, 50, 20};
    EXPECT_EQ(G::mergeHotRects({a}), a);
    // Left is min(94, 10) = 10 and right is max(342, 60) = 342, so the width is 332; top is 44 and
    // bottom is max(98, 120) = 120, so the height is 76. The union also takes in the empty space
    // between the two.
    EXPECT_EQ(G::mergeHotRects({a, b}), (Rect{10, 44, 332, 76}));
    // A null rectangle is skipped, not merged as a place of its own, so it can't stretch the
    // result beyond b.
    EXPECT_EQ(G::mergeHotRects({G::nullRect(), b}), b);
    // The larger width and the larger height, not one widget's size.
    EXPECT_EQ(G::mergeSizes({{200, 48}, {48, 160}}), (WidgetSize{200, 160}));
}

TEST(WidgetGeometry, CountdownWidthIsTheClampedFractionOfTheWidth) {
    // No fraction means no width at all, which callers must tell apart from a countdown that has
    // reached a width of 0.
    EXPECT_FALSE(G::countdownWidth(std::nullopt, 300).has_value());
    // Fractions outside 0 to 1 are held to the ends: -0.2 gives 0 instead of -60, and 1.7 gives
    // 300 instead of 510.
    const std::pair<double, double> cases[] = {{-0.2, 0}, {0, 0}, {0.5, 150}, {1, 300}, {1.7, 300}};
    for (const auto& [fraction, width] : cases) {
        SCOPED_TRACE(fraction);
        EXPECT_DOUBLE_EQ(*G::countdownWidth(fraction, 300), width);
    }
}

TEST(WidgetGeometry, SideSlotAndBadgeVisibilityOverTheirInputs) {
    struct Case {
        // The slot needs a side, a hover and no tucking, all at once; `side` is the expected
        // answer. Tucked wins over hovered, as the second row shows.
        bool hasSide, hovered, tucked, side;
    } sides[] = {{true, true, false, true},  {true, true, true, false},  {true, false, false, false},
                 {false, true, false, false}, {true, false, true, false}, {false, false, false, false}};
    for (const auto& c : sides) {
        SCOPED_TRACE(::testing::Message() << c.hasSide << c.hovered << c.tucked);
        EXPECT_EQ(G::sideSlotShown(c.hasSide, c.hovered, c.tucked), c.side);
    }
    struct Badge {
        bool hasClose, hovered, shown;
    } badges[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const auto& c : badges) {
        SCOPED_TRACE(::testing::Message() << c.hasClose << c.hovered);
        EXPECT_EQ(G::closeBadgeShown(c.hasClose, c.hovered), c.shown);
    }
}

TEST(WidgetGeometry, DragThresholdAndEndReport) {
    // The threshold is a straight-line distance of 4, reached inclusively and in any direction.
    // (2.8, 2.8) is about 3.96 away and is no drag, while (3, 3) is about 4.24 away and is one,
    // though neither axis alone gets to 4.
    const std::tuple<double, double, bool> moves[] = {
        {3, 0, false}, {0, -3.9, false}, {2.8, 2.8, false}, {4, 0, true}, {0, -4, true}, {3, 3, true}};
    for (const auto& [dx, dy, drag] : moves) {
        SCOPED_TRACE(::testing::Message() << dx << "," << dy);
        EXPECT_EQ(G::passesDragThreshold(dx, dy), drag);
    }
    // A 448 x 80 window at (600, 300): left = centre - 224, top = its top edge.
    EXPECT_EQ(G::dragEndPosition(Rect{600, 300, 448, 80}), (Point{600, 380}));
    // The reported left is that of a 448-wide window with the same centre, so a narrow window
    // reports a place comparable with a wide one's: 600 + 40 - 224 = 416. Here y grows upwards, so
    // the top edge is 300 + 234 = 534.
    EXPECT_EQ(G::dragEndPosition(Rect{600, 300, 80, 234}), (Point{416, 534}));
}

// The toolkit measures y downwards to a window's top, screen space upwards to its bottom. The
// Point argument is the main screen's bottom-left corner in toolkit coordinates, the origin of
// screen space.
TEST(WidgetGeometry, ToolkitAndScreenSpaceConversions) {
    // A main screen 1080 high: a window 80 high whose toolkit top is 100 has its bottom at 900.
    EXPECT_EQ(G::fromToolkitScreen(Rect{10, 100, 448, 80}, Point{0, 1080}), (Rect{10, 900, 448, 80}));
    // The inverse needs the window's height because the reference edge changes too: 1080 - 900 -
    // 80 = 100.
    EXPECT_EQ(G::toToolkitOrigin(Point{10, 900}, 80, Point{0, 1080}), (Point{10, 100}));
    // A main screen 1440 high right of a 1920-wide one: across, too, screen space starts at its corner.
    EXPECT_EQ(G::fromToolkitScreen(Rect{2420, 340, 448, 80}, Point{1920, 1440}), (Rect{500, 1020, 448, 80}));
    EXPECT_EQ(G::toToolkitOrigin(Point{500, 1020}, 80, Point{1920, 1440}), (Point{2420, 340}));
    // Left of or above the main screen, screen space goes negative.
    EXPECT_EQ(G::fromToolkitScreen(Rect{100, 0, 448, 80}, Point{1920, 1440}), (Rect{-1820, 1360, 448, 80}));
    // A 48-high capsule 16 below the top of an 80-high window lies 16 above its bottom.
    EXPECT_EQ(G::fromToolkitWindow(Rect{16, 16, 200, 48}, 80), (Rect{16, 16, 200, 48}));
    // The case above is symmetric and would pass without any flip; this one would not: 234 - 10 -
    // 100 = 124.
    EXPECT_EQ(G::fromToolkitWindow(Rect{16, 10, 48, 100}, 234), (Rect{16, 124, 48, 100}));
}

TEST(WidgetControls, FillsByKindHoverAndPress) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const OverlayPalette p(scheme);
        const auto secondary = WidgetControlKind::secondary();
        // A prominent control brings its own normal and hover colours, while a secondary one takes
        // its fills from the palette handed to controlFill.
        const auto prominent = WidgetControlKind::prominentKind(p.stop, p.stopHover);
        struct Case {
            // A reference, so both kinds must be declared before the table and outlive it.
            const WidgetControlKind& kind;
            bool hovered, pressed;
            QColor want;
        } cases[] = {
            {secondary, false, false, p.iconFill},       {secondary, true, false, p.iconFillHover},
            {secondary, true, true, p.iconFillPressed},  {secondary, false, true, p.iconFillPressed},
            {prominent, false, false, p.stop},           {prominent, true, false, p.stopHover},
            {prominent, true, true, p.stopHover},        {prominent, false, true, p.stop},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.kind.isProminent() << c.hovered << c.pressed);
            EXPECT_EQ(controlFill(c.kind, p, c.hovered, c.pressed), c.want);
        }
    }
}

TEST(WidgetControls, LogoMarkShift) {
    // The first and last shifts are the width over 17 (20 / 17 and 10 / 17). At width 40 that
    // would be about 2.35, but the shift is held at 1.2. The expected values are rounded to four
    // decimals, hence the tolerance.
    const std::tuple<double, double, double> cases[] = {{20, 18, 1.1765}, {40, 18, 1.2}, {10, 18, 0.5882}};
    for (const auto& [w, h, shift] : cases) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        EXPECT_NEAR(nuboLogoShift(w, h), shift, 1e-4);
    }
}

// An absent name and an empty one are different inputs: only the absent one gets the general title
// and loses the "Don't ask" item. An empty name is inserted as it is, leaving the gap in "Record
// ?".
TEST(ScreenTexts, PromptTitleAndMenuForAbsentEmptyAndPresentName) {
    QString disabled;
    int resets = 0;
    PromptActions actions;
    actions.onDisableApp = [&](const QString& name) { disabled = name; };
    actions.onResetDisabledApps = [&] { ++resets; };
    struct Case {
        std::optional<QString> name;
        QString title;
        QStringList menu;
    } cases[] = {
        {std::nullopt, "Record this meeting?", {"Reset ignored apps"}},
        {QString(""), "Record ?", {"Don't ask for ", "Reset ignored apps"}},
        {QString("Zoom"), "Record Zoom?", {"Don't ask for Zoom", "Reset ignored apps"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(PromptOverlayView::title(c.name), c.title);
        const auto items = PromptOverlayView::menuItems(c.name, actions);
        QStringList titles;
        for (const auto& item : items) titles << item.title;
        EXPECT_EQ(titles, c.menu);
        // A marker that no row uses as a name. Starting from an empty string would hide whether
        // the callback ran for the empty name.
        disabled = "untouched";
        // The first item is the reset for the absent name and the "Don't ask" item for the other
        // two, so each row checks a different action through the same call.
        items.front().action();
        if (c.name) EXPECT_EQ(disabled, *c.name);
        else EXPECT_EQ(disabled, "untouched");
    }
    // Just the absent-name row runs the reset, so a higher count would mean that ignoring an app
    // also resets the list.
    EXPECT_EQ(resets, 1);
}

// The side button's glyph and tooltip show the layout it switches to, not the current one: the
// horizontal layout offers the portrait rectangle. The side slot's size is transposed between the
// two, 36 x 48 against 48 x 36.
TEST(ScreenTexts, RecordingOrientationTable) {
    const RecordingLayout h = recordingLayout(OverlayOrientation::horizontal);
    EXPECT_EQ(h.axis, WidgetAxis::horizontal);
    EXPECT_EQ(h.placement, WidgetSidePlacement::trailing);
    EXPECT_EQ(h.waveWidth, 66);
    EXPECT_EQ(QSizeF(h.sideWidth, h.sideHeight), QSizeF(36, 48));
    EXPECT_EQ(h.sideGlyph, Glyph::rectanglePortrait);
    // Compares the characters; plain equality on C strings would compare their addresses.
    EXPECT_STREQ(h.sideTooltip, "Switch to vertical layout");
    const RecordingLayout v = recordingLayout(OverlayOrientation::vertical);
    EXPECT_EQ(v.axis, WidgetAxis::vertical);
    EXPECT_EQ(v.placement, WidgetSidePlacement::bottom);
    EXPECT_EQ(v.waveWidth, 36);
    EXPECT_EQ(QSizeF(v.sideWidth, v.sideHeight), QSizeF(48, 36));
    EXPECT_EQ(v.sideGlyph, Glyph::rectangle);
    EXPECT_STREQ(v.sideTooltip, "Switch to horizontal layout");
}

TEST(ScreenTexts, PauseResumeTable) {
    // The argument says whether recording is paused. The button shows what a press will do, so a
    // running recording gets the pause glyph, and only the paused state is made prominent.
    const PauseButtonLook running = pauseButtonLook(false), paused = pauseButtonLook(true);
    EXPECT_EQ(running.glyph, Glyph::pause);
    EXPECT_FALSE(running.prominent);
    EXPECT_STREQ(running.tooltip, "Pause");
    EXPECT_EQ(paused.glyph, Glyph::play);
    EXPECT_TRUE(paused.prominent);
    EXPECT_STREQ(paused.tooltip, "Resume");
}

TEST(ScreenTexts, ErrorDetailAndProcessedIdentifier) {
    EXPECT_EQ(ErrorOverlayView::detail(std::nullopt), "An error occurred. Please try again.");
    // Only an absent message gets the general text; an empty one is passed through and stays
    // empty.
    EXPECT_EQ(ErrorOverlayView::detail(QString("")), "");
    EXPECT_EQ(ErrorOverlayView::detail(QString("Upload failed")), "Upload failed");
    EXPECT_EQ(ProcessedOverlayView::rowIdentifier(std::nullopt), "no-transaction-id");
    EXPECT_EQ(ProcessedOverlayView::rowIdentifier(QString("abc")), "abc");
}
