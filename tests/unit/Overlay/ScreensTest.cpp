// The chrome and the five screens driven as a user drives them: simulated pointer moves and clicks on the
// real widgets, time stepped on a manual clock.
#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <cstdlib>
#include <functional>
#include <vector>

#include "Overlay/LiveWaveView.h"
#include "Overlay/NoteReadyCheck.h"
#include "Overlay/NuboLogoMark.h"
#include "Overlay/OverlayViews/OverlayViewParts.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/SpokeSpinner.h"
#include "Overlay/WidgetControls.h"
#include "ScreenTestSupport.h"

using namespace pill;
using namespace pill::test;

namespace {

// gtest builds a new fixture object for each test, so the recorded dismissals, the start count,
// the manual clock and the layout store begin afresh every time. Within one test they are shared
// by all screens built from environment(): an orientation toggled for one screen is still set when
// the next is made.
class ScreensTest : public ::testing::Test, protected ScreenFixture {
protected:
    // Holds the reasons in the order they arrive. Tests compare the whole vector with a
    // one-element one, which checks the reason and at the same time that nothing else was reported
    // before or after it.
    std::vector<QString> dismissals;
    int starts = 0;
    // Both callbacks capture the fixture, which outlives the local roots in the test bodies. A
    // test that needs further callbacks takes this value, adds them to its copy and passes that
    // copy on, so starts and dismissals are still recorded.
    PromptActions promptActions() {
        PromptActions a;
        a.onStart = [this] { ++starts; };
        a.onDismiss = [this](const QString& reason) { dismissals.push_back(reason); };
        return a;
    }
    QPoint centreOf(HoverRoot& root, QWidget* w) { return w->mapTo(&root, w->rect().center()); }
    // Clicks the menu button as the user does, in its shape's centre: the menu it then shows, if any.
    static QMenu* clickToOpen(WidgetMenuButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, button->shapeRect().center().toPoint());
        return button->openMenu();
    }
};

// What `w` draws, on its own over mid grey: the colour of the pixel furthest from the grey.
const QColor grey(128, 128, 128);
// Sum of the differences of the three channels, from 0 to 765; alpha is ignored. Pure red against
// the grey gives 127 + 128 + 128 = 383.
int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}
// Renders without DrawWindowBackground, so the grey stays wherever the widget paints nothing.
// Pixels on soft edges are mixtures of ink and grey and so lie nearer the grey; taking the
// furthest pixel picks one that is fully covered. The comparison is strict, so the first of equals
// wins, and a widget that draws nothing yields the grey itself.
QColor inkOf(QWidget* w) {
    QImage image(w->size(), QImage::Format_RGB32);
    image.fill(grey);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    QColor ink = grey;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (distance(QColor(image.pixel(x, y)), grey) > distance(ink, grey)) ink = QColor(image.pixel(x, y));
    return ink;
}
// `colour` (with its opacity) over the grey.
QColor overGrey(const QColor& colour) {
    // Ordinary blending: the colour weighted by its opacity plus the grey weighted by the rest.
    // White at 0.5 gives 0.5 + 0.502 * 0.5 = 0.751, about 191 of 255. Tests need this because
    // inkOf reads an opaque image, where a translucent colour has already been mixed with the
    // grey.
    const double a = colour.alphaF();
    return QColor::fromRgbF(static_cast<float>(colour.redF() * a + grey.redF() * (1 - a)),
                            static_cast<float>(colour.greenF() * a + grey.greenF() * (1 - a)),
                            static_cast<float>(colour.blueF() * a + grey.blueF() * (1 - a)));
}

// Searches the whole tree below the widget and matches the text exactly, so a changed wording
// gives null; the caller asserts on that before it measures any ink.
OverlayText* textSaying(QWidget* w, const QString& text) {
    for (OverlayText* t : w->findChildren<OverlayText*>())
        if (t->text() == text) return t;
    return nullptr;
}

}  // namespace

TEST_F(ScreensTest, HoverShowsTheSideItemAndTheBadgeAndLeavingHidesThem) {
    HoverRoot root;
    auto* prompt = new PromptOverlayView(environment(), QString("Zoom"), promptActions());
    root.hold(prompt);
    // The isSideShown and isBadgeShown flags tell the state aimed at and change together with the
    // hover. The widgets themselves follow through an animation, so their visibility is checked
    // after time has been stepped.
    EXPECT_FALSE(prompt->isSideShown());
    EXPECT_FALSE(prompt->isBadgeShown());
    EXPECT_TRUE(prompt->side()->isHidden());

    root.pointTo(root.capsuleCentre());
    EXPECT_TRUE(prompt->isHovered());
    EXPECT_TRUE(prompt->isSideShown());
    EXPECT_TRUE(prompt->isBadgeShown());
    time.step(600);
    EXPECT_TRUE(prompt->side()->isVisible());
    EXPECT_TRUE(prompt->closeBadge()->isVisible());

    // Two pixels inside the bottom right corner: still within the root widget, but off the
    // capsule, so this is a leave within the window and not a pointer that has left it.
    root.pointTo(QPoint(root.width() - 2, root.height() - 2));
    EXPECT_FALSE(prompt->isHovered());
    time.step(600);
    EXPECT_TRUE(prompt->side()->isHidden());
    EXPECT_TRUE(prompt->closeBadge()->isHidden());
}

TEST_F(ScreensTest, CloseBadgeAsksWithCloseButtonAndTheCountdownGoesOn) {
    HoverRoot root;
    auto* prompt = new PromptOverlayView(environment(), std::nullopt, promptActions());
    root.hold(prompt);
    root.pointTo(root.capsuleCentre());
    time.step(600);
    // The badge's shape is aimed at, not the middle of its widget. The click only has to report:
    // the prompt stays up until its host removes it, which is why the countdown below must still
    // be running.
    QTest::mouseClick(prompt->closeBadge(), Qt::LeftButton, {}, prompt->closeBadge()->shapeRect().center().toPoint());
    EXPECT_EQ(dismissals, std::vector<QString>{"close_button"});
    const double before = prompt->countdownState().progress();
    // One second in steps of 50 ms is 20 ticks, so the bar must have become shorter if the click
    // left the timer alone.
    time.step(1000, 50);
    EXPECT_LT(prompt->countdownState().progress(), before);
}

TEST_F(ScreensTest, TheMenuComesInTheOverlaysLightOrDarkAppearance) {
    HoverRoot root;
    auto* prompt = new PromptOverlayView(environment(), QString("Zoom"), promptActions());
    root.hold(prompt);
    root.pointTo(root.capsuleCentre());
    time.step(600);
    WidgetMenuButton* button = prompt->menuButton();
    struct Case {
        ColorScheme scheme;
        bool darkMenu;
    };
    // Both cases run on the same button, dark first, so the second also shows that a menu opened
    // later does not keep the appearance of the one before it.
    for (const Case& c : {Case{ColorScheme::dark, true}, Case{ColorScheme::light, false}}) {
        SCOPED_TRACE(c.darkMenu ? "dark" : "light");
        button->setColorScheme(c.scheme);
        QMenu* menu = clickToOpen(button);
        ASSERT_NE(menu, nullptr);
        const QPalette& palette = menu->palette();
        // Lightness runs from 0 to 255, with 128 as the middle. Comparing the outcome with
        // darkMenu lets one line serve both cases: a dark surface wants a value below 128, a light
        // one a value of 128 or more. The text is checked the other way round.
        EXPECT_EQ(palette.color(QPalette::Window).lightness() < 128, c.darkMenu);
        EXPECT_EQ(palette.color(QPalette::WindowText).lightness() > 128, c.darkMenu);
        // The text stays readable against its surface either way.
        EXPECT_GT(std::abs(palette.color(QPalette::WindowText).lightness() - palette.color(QPalette::Window).lightness()),
                  100);
        // The menu has to be closed and pending events delivered before the next round, or the
        // click that should open the second menu would meet the first one still up.
        QTest::keyClick(menu, Qt::Key_Escape);
        QApplication::processEvents();
    }
    EXPECT_TRUE(dismissals.empty());
}

TEST_F(ScreensTest, MenuItemRunsOnceDismissingRunsNothingAndTheCountdownTicksWhileOpen) {
    HoverRoot root;
    QStringList disabled;
    int resets = 0;
    PromptActions actions = promptActions();
    actions.onDisableApp = [&](const QString& name) { disabled << name; };
    actions.onResetDisabledApps = [&] { ++resets; };
    auto* prompt = new PromptOverlayView(environment(), QString("Zoom"), actions);
    root.hold(prompt);
    root.pointTo(root.capsuleCentre());
    time.step(600);

    WidgetMenuButton* button = prompt->menuButton();
    QMenu* menu = clickToOpen(button);
    ASSERT_NE(menu, nullptr);
    // As a window of its own the menu is not clipped to the small overlay window it was opened
    // from.
    EXPECT_TRUE(menu->isWindow());
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Don't ask for Zoom");
    EXPECT_EQ(menu->actions()[1]->text(), "Reset ignored apps");
    // Its top-left lies 6 points below the button's bottom-left.
    const QPoint want = button->mapToGlobal(QPointF(button->shapeRect().left(), button->shapeRect().bottom() + 6)).toPoint();
    EXPECT_LE((menu->geometry().topLeft() - want).manhattanLength(), 1);

    const double before = prompt->countdownState().progress();
    time.step(1000, 50);
    // A full bar is 500 ticks of 50 ms, so one tick takes off 0.002. The 1000 ms stepped here are
    // 20 ticks, hence 0.04. An open menu must not hold them up. The tolerance covers floating
    // point rounding and nothing more.
    EXPECT_NEAR(prompt->countdownState().progress(), before - 0.04, 1e-9);

    // actionGeometry is in the menu's own coordinates, the same ones mouseClick expects, so the
    // click lands on the first item wherever the menu was placed on the screen.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[0]).center());
    QApplication::processEvents();
    EXPECT_EQ(disabled, QStringList{"Zoom"});
    EXPECT_EQ(resets, 0);

    // The pointer is fetched again because the first menu has closed. This round leaves by Escape,
    // and the lists below must read as they did after the one real choice.
    menu = clickToOpen(button);
    ASSERT_NE(menu, nullptr);
    QTest::keyClick(menu, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(disabled, QStringList{"Zoom"});
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(dismissals.empty());
}

// An "&" in an app name is shown as itself in the menu, not taken as the mark of a shortcut key, and the
// item still disables the app by its real name.
TEST_F(ScreensTest, AnAmpersandInAnAppNameIsShownAsItselfInTheMenu) {
    // The names cover a single mark before a letter and before a space, a mark already doubled,
    // and one at the very end. The doubled one catches an escape that skips pairs: "Tom && Jerry"
    // has to become "Tom &&&& Jerry" in the item's text to be shown with both marks.
    for (const QString& name : {QString("Q&A Room & Friends"), QString("Tom && Jerry"), QString("Zoom&")}) {
        SCOPED_TRACE(name.toStdString());
        HoverRoot root;
        QStringList disabled;
        PromptActions actions = promptActions();
        actions.onDisableApp = [&](const QString& app) { disabled << app; };
        auto* prompt = new PromptOverlayView(environment(), name, actions);
        root.hold(prompt);
        root.pointTo(root.capsuleCentre());
        time.step(600);
        WidgetMenuButton* button = prompt->menuButton();
        QMenu* menu = clickToOpen(button);
        ASSERT_NE(menu, nullptr);
        QAction* item = menu->actions()[0];
        // What the menu shows, and no shortcut key.
        EXPECT_EQ(item->iconText().toStdString(), ("Don't ask for " + name).toStdString());
        // Qt reads "&A" in a text as the shortcut Alt+A, so an unescaped "Q&A" would give a key
        // sequence here and lose its mark on the screen.
        EXPECT_TRUE(QKeySequence::mnemonic(item->text()).isEmpty());
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        QApplication::processEvents();
        // The callback must get the name as the host gave it. With the doubled marks of the menu
        // text the host would store a name that matches no app.
        EXPECT_EQ(disabled, QStringList{name});
    }
}

TEST_F(ScreensTest, PromptAutoDismissesOnceOnThe500thTick) {
    HoverRoot root;
    auto* prompt = new PromptOverlayView(environment(), QString("Zoom"), promptActions());
    root.hold(prompt);
    // 24950 ms in steps of 50 are 499 ticks, one short of the end. Stopping here shows that the
    // dismissal comes neither early nor by rounding; the next 50 ms bring the 500th tick, at 25 s.
    time.step(24950, 50);
    EXPECT_EQ(prompt->countdownState().ticks(), 499);
    EXPECT_TRUE(dismissals.empty());
    time.step(50, 50);
    EXPECT_EQ(dismissals, std::vector<QString>{"auto_timeout"});
    EXPECT_EQ(prompt->countdown(), 0.0);
    EXPECT_DOUBLE_EQ(prompt->countdownRect()->width(), 0);
    // Five more seconds would be 100 further ticks. A countdown that kept running past zero would
    // report again here.
    time.step(5000, 50);
    EXPECT_EQ(dismissals.size(), 1u);
    // Either state will do: a ticker with nothing to do at all, or one still busy with something
    // other than timers. What must not remain is a timer of the finished countdown.
    EXPECT_TRUE(time.ticker.isIdle() || !time.ticker.hasTimers());
}

TEST_F(ScreensTest, StartFreezesTheBarIgnoresASecondPressAndTimesOutOnce) {
    HoverRoot root;
    auto* prompt = new PromptOverlayView(environment(), QString("Zoom"), promptActions());
    root.hold(prompt);
    // 15000 ms are 300 of the 500 ticks, leaving 200 / 500 = 0.4. The 200 ticks left would take 10
    // s, just as long as the start timeout, so a bar that was not frozen would run out at the very
    // moment checked further down.
    time.step(15000, 50);  // 40 % left
    WidgetButton* start = prompt->startButton();
    QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(prompt->isStarting());
    EXPECT_EQ(start->title(), QStringLiteral("Starting\u2026"));
    // Qt gives a disabled button no clicks, and this is what keeps a second press from starting
    // twice; the count after the next click proves it.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_NEAR(*prompt->countdown(), 0.4, 1e-9);
    QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
    EXPECT_EQ(starts, 1);

    // The start timeout is 10 s from the press, measured apart from the countdown: 9950 ms pass
    // without a report, the next 50 bring it. Comparing the full list also shows that no
    // auto_timeout came along with it.
    time.step(9950, 50);
    EXPECT_TRUE(dismissals.empty());
    EXPECT_NEAR(*prompt->countdown(), 0.4, 1e-9);
    time.step(50, 50);
    EXPECT_EQ(dismissals, std::vector<QString>{"start_timeout"});
    EXPECT_EQ(start->title(), "Start");
    EXPECT_TRUE(start->isEnabled());
    // After the timeout the button can be pressed again, but the bar does not resume. Thirty
    // seconds are more than a full countdown, so a revived timer would show up as a second
    // dismissal.
    time.step(30000, 50);
    EXPECT_EQ(dismissals.size(), 1u);
    EXPECT_NEAR(*prompt->countdown(), 0.4, 1e-9);
}

TEST_F(ScreensTest, StartFollowedByTheScreenLeavingNeverTimesOut) {
    HoverRoot root;
    auto* prompt = new PromptOverlayView(environment(), QString("Zoom"), promptActions());
    root.hold(prompt);
    QTest::mouseClick(prompt->startButton(), Qt::LeftButton, {}, prompt->startButton()->rect().center());
    time.step(2000, 50);
    // Hiding stands for the screen being removed after a successful start. It has to cancel the
    // pending timeout, or the host would be told start_timeout about a recording that is already
    // under way.
    prompt->hide();
    EXPECT_FALSE(prompt->hasPendingStartTimeout());
    time.step(30000, 100);
    EXPECT_TRUE(dismissals.empty());
    EXPECT_TRUE(time.ticker.isIdle());
    // A new appearance starts over with a full bar.
    prompt->show();
    // Showing the widget again resets what the earlier appearance left behind: the frozen bar, the
    // starting state, and the disabled button with its changed title.
    EXPECT_EQ(prompt->countdown(), 1.0);
    EXPECT_FALSE(prompt->isStarting());
    EXPECT_EQ(prompt->startButton()->title(), "Start");
    EXPECT_TRUE(prompt->startButton()->isEnabled());
}

TEST_F(ScreensTest, ProcessedGivenANewIdKeepsItsCountdown) {
    HoverRoot root;
    int dismissed = 0;
    // StatusActions is filled by position: the view button's callback, then the dismissal, then
    // the one that opens the app. The empty braces leave a callback unset.
    auto* processed = new ProcessedOverlayView(environment(), QString("abc"),
                                               StatusActions{{}, [&] { ++dismissed; }, {}});
    root.hold(processed);
    EXPECT_EQ(processed->rowName(), "abc");
    // This screen dismisses itself after 10 s. 6000 ms run before the new id and 3950 after it,
    // 9950 in all, so the last 50 ms complete the original countdown. Had the id restarted it,
    // nothing would be due before 16 s.
    time.step(6000, 50);
    processed->setTransactionId(QString("def"));
    EXPECT_EQ(processed->rowName(), "def");
    time.step(3950, 50);
    EXPECT_EQ(dismissed, 0);
    time.step(50, 50);
    EXPECT_EQ(dismissed, 1);
    time.step(5000, 50);
    EXPECT_EQ(dismissed, 1);
    // Without an id the row name falls back to a fixed word, so there is still a name to report;
    // it is not empty.
    processed->setTransactionId(std::nullopt);
    EXPECT_EQ(processed->rowName(), "no-transaction-id");
}

TEST_F(ScreensTest, ErrorShowsItsMessageTruncatedAndWholeInTheTooltip) {
    HoverRoot root;
    int viewed = 0;
    const QString longText = "The recording could not be uploaded because the connection to the server was lost";
    auto* error = new ErrorOverlayView(environment(), longText, StatusActions{[&] { ++viewed; }, {}, {}});
    root.hold(error);
    // The text may take 190 points at most and is cut with an ellipsis, so the full message can be
    // read only in the drag surface's tooltip.
    EXPECT_LE(error->detailText()->width(), 190);
    EXPECT_TRUE(error->detailText()->shownText().endsWith(QChar(0x2026)));
    EXPECT_EQ(error->dragTooltip(), longText);
    EXPECT_EQ(error->countdownColor(), OverlayPalette(ColorScheme::light).stop);
    QTest::mouseClick(error->viewButton(), Qt::LeftButton, {}, error->viewButton()->rect().center());
    EXPECT_EQ(viewed, 1);
    // A missing message is replaced by a general sentence, so the tooltip is never blank on the
    // error screen.
    error->setMessage(std::nullopt);
    EXPECT_EQ(error->dragTooltip(), "An error occurred. Please try again.");
}

// A tooltip shows its text as it is, whatever the text holds: the host's error text may look like markup (a
// status in bold, a proxy's error page, a picture naming a local file), and none of it is formatted or
// loaded. Text that looks like none reaches the toolkit unchanged, so it looks as it always has.
TEST_F(ScreensTest, TooltipsShowTheirTextAsItIs) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString picture = dir.filePath("picture.png");
    // Made large on purpose: a tooltip that loaded this 400 pixel high picture would exceed the
    // height limit of 200 checked for each case.
    QImage big(400, 400, QImage::Format_RGB32);
    big.fill(Qt::red);
    ASSERT_TRUE(big.save(picture));

    HoverRoot root;
    auto* error = new ErrorOverlayView(environment(), QString("Upload failed"), StatusActions{});
    root.hold(error);
    // The two helpers set a text by the route it takes in use, the error message for the drag
    // surface and setToolTip for the button, and return the widget whose tooltip is then to be
    // asked for. Both routes must treat markup alike.
    const auto onSurface = [error](const QString& text) {
        error->setMessage(text);
        return static_cast<QWidget*>(error->dragHandle());
    };
    const auto onButton = [error](const QString& text) {
        error->viewButton()->setToolTip(text);
        return static_cast<QWidget*>(error->viewButton());
    };
    // Sends the help event directly, so the test need not wait for the toolkit's hover delay. Qt
    // shows tooltips in a private top-level label, which can be found only by its object name.
    // Null means that no tip came up.
    const auto showTip = [](QWidget* widget) -> QLabel* {
        QToolTip::hideText();
        const QPoint at = widget->rect().center();
        QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &event);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible()) return qobject_cast<QLabel*>(w);
        return nullptr;
    };
    QLabel* plainTip = showTip(onSurface("Drag to move"));
    ASSERT_NE(plainTip, nullptr);
    // A short plain tip serves as the measure of one line, so the check does not depend on the
    // font or on the margins of the style.
    const int lineHeight = plainTip->height();
    struct Case {
        const char* name;
        std::function<QWidget*(const QString&)> show;
        QString text;
        bool passedOn;  // given to the toolkit as it is
        bool oneLine;   // laid out on one line, as a plain text of one line is
    };
    // Qt looks for a tag only before the first line break when it guesses whether a text is
    // markup. That is why "Upload failed:" followed by a tag on the next line is passed on
    // unchanged, while the same tag on the first line has to be escaped.
    const Case cases[] = {
        {"a status in bold", onSurface, "Upload failed: <b>502</b>", false, true},
        {"an error page", onSurface,
         "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n<h1>502 Bad Gateway</h1>\n</body>\n</html>",
         false, false},
        {"a picture", onSurface, "<img src=\"" + picture + "\">", false, true},
        {"an entity", onSurface, "a &lt; b", false, true},
        {"plain", onSurface, "The recording could not be uploaded because the connection to the server was lost",
         true, true},
        {"plain on two lines", onSurface, "Upload failed:\nconnection reset by peer", true, false},
        {"markup on a later line", onSurface, "Upload failed:\n<b>502</b>", true, false},
        {"a button's markup", onButton, "<i>View</i> the error", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QLabel* tip = showTip(c.show(c.text));
        ASSERT_NE(tip, nullptr);
        const QString given = QToolTip::text();
        if (c.passedOn) {
            EXPECT_EQ(given, c.text);
        }
        // What the toolkit's tooltip shows of what it was given.
        QString shown = given;
        // Repeats the choice the tooltip label makes: a text that looks like markup is laid out as
        // a document, any other is shown literally. For the bold status an escaped text comes back
        // with its tags in place, while an unescaped one would come back as "Upload failed: 502"
        // and fail.
        if (Qt::mightBeRichText(given)) {
            QTextDocument document;
            document.setHtml(given);
            shown = document.toPlainText();
        }
        EXPECT_EQ(shown.toStdString(), c.text.toStdString());
        // No picture in it: a few lines of text at most.
        EXPECT_LT(tip->height(), 200);
        // An escaped text is rich text to the label, which could wrap it; the equal height shows
        // that it stays on one line as a plain text would.
        if (c.oneLine) {
            EXPECT_EQ(tip->height(), lineHeight);
        }
    }
    QToolTip::hideText();
}

// A message or an app name with line breaks is drawn on one line, as it would be with spaces, and cut at
// its tail.
TEST_F(ScreensTest, LineBreaksInAMessageOrAnAppNameAreDrawnAsSpacesOnOneLine) {
    // The show function builds the screen, puts it into the root it is given and returns the text
    // widget to compare, so that one loop can serve screens of different types.
    struct Case {
        const char* name;
        QString broken;
        std::function<OverlayText*(const QString&, HoverRoot&)> show;
        QString shown;  // what is drawn
    };
    const Case cases[] = {
        {"error message", "Upload failed:\nconnection reset by peer\nPlease retry",
         [&](const QString& text, HoverRoot& root) {
             auto* error = new ErrorOverlayView(environment(), text, StatusActions{});
             root.hold(error);
             return error->detailText();
         },
         QStringLiteral("Upload failed: connection reset by \u2026")},
        {"app name", "Team\nSync",
         [&](const QString& text, HoverRoot& root) {
             auto* prompt = new PromptOverlayView(environment(), text, promptActions());
             root.hold(prompt);
             return prompt->titleText();
         },
         "Record Team Sync?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString spaced = c.broken;
        spaced.replace('\n', ' ');
        // Two roots, since both versions must exist at once: one built from the text with line
        // breaks, the other from the same text with spaces. The second is the reference for size,
        // shown text and pixels.
        HoverRoot brokenRoot, spacedRoot;
        OverlayText* broken = c.show(c.broken, brokenRoot);
        OverlayText* plain = c.show(spaced, spacedRoot);
        ASSERT_EQ(broken->size(), plain->size());
        EXPECT_EQ(broken->shownText().toStdString(), c.shown.toStdString());
        EXPECT_EQ(broken->shownText().toStdString(), plain->shownText().toStdString());
        // Drawn on a transparent image, not over a colour, so the alpha of a pixel alone tells
        // whether there is ink. Comparing two such images needs equal sizes, which is asserted
        // first.
        const auto drawn = [](QWidget* w) {
            QImage image(w->size(), QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            return image;
        };
        const QImage brokenImage = drawn(broken);
        EXPECT_EQ(brokenImage, drawn(plain));
        // The one line is there: ink in the middle row.
        int ink = 0;
        // Adds 1 for each pixel that is not fully transparent. Two stacked lines would tend to
        // leave a gap at this height, and two empty images would pass the comparison above without
        // this count.
        for (int x = 0; x < brokenImage.width(); ++x) ink += qAlpha(brokenImage.pixel(x, brokenImage.height() / 2)) > 0;
        EXPECT_GT(ink, 0);
    }
}

TEST_F(ScreensTest, ProcessingHasNoBarAndNoTimer) {
    HoverRoot root;
    auto* processing = new ProcessingOverlayView(environment(), StatusActions{});
    root.hold(processing);
    // The screen waits for work whose end it cannot know, so it has no time limit of its own:
    // neither a bar to draw nor a countdown state behind it.
    EXPECT_FALSE(processing->countdownRect().has_value());
    EXPECT_EQ(processing->countdownState(), nullptr);
    EXPECT_EQ(processing->dragTooltip(), "This may take 10-15 seconds");
}

// Switched between dark and light while shown, the status screens draw every part in the new palette:
// texts, spinner, check, warning sign, logo, buttons and bar.
TEST_F(ScreensTest, StatusScreensTakeALightOrDarkSwitchWhileShown) {
    // A part is looked up by a function, so the search runs on the screen after its switch. The
    // colour is a pointer to a palette field and stays null where secondary is set, so secondary
    // must be tested before the pointer is used.
    struct Part {
        const char* name;
        std::function<QWidget*(StatusOverlayView*)> find;
        QColor OverlayPalette::*colour;
        bool secondary = false;  // the secondary text colour (a function of the palette, not a field)
    };
    const Part logo{"logo", [](StatusOverlayView* v) { return v->findChild<NuboLogoMark*>(); }, &OverlayPalette::wave};
    struct Case {
        const char* name;
        std::function<StatusOverlayView*(ColorScheme)> make;
        std::vector<Part> parts;
        QColor OverlayPalette::*view;  // the view button's colour; null without one
        QColor OverlayPalette::*bar;   // the countdown bar's colour; null for the default
    };
    const Case cases[] = {
        {"processing",
         [&](ColorScheme scheme) { return new ProcessingOverlayView(environment(scheme), StatusActions{}); },
         {logo,
          {"text", [](StatusOverlayView* v) { return textSaying(v, "Generating notes"); }, &OverlayPalette::foreground},
          {"spinner", [](StatusOverlayView* v) { return v->findChild<SpokeSpinner*>(); }, nullptr, true}},
         nullptr,
         nullptr},
        {"processed",
         [&](ColorScheme scheme) {
             return new ProcessedOverlayView(environment(scheme), QString("abc"), StatusActions{});
         },
         {logo,
          {"text", [](StatusOverlayView* v) { return textSaying(v, "Note ready"); }, &OverlayPalette::foreground},
          {"check", [](StatusOverlayView* v) { return v->findChild<NoteReadyCheck*>(); }, &OverlayPalette::wave}},
         &OverlayPalette::accent,
         nullptr},
        {"error",
         [&](ColorScheme scheme) {
             return new ErrorOverlayView(environment(scheme), QString("Upload failed"), StatusActions{});
         },
         {logo,
          {"text", [](StatusOverlayView* v) { return textSaying(v, "Error occurred"); }, &OverlayPalette::foreground},
          {"detail", [](StatusOverlayView* v) { return textSaying(v, "Upload failed"); }, nullptr, true},
          {"warning sign", [](StatusOverlayView* v) { return v->findChild<QWidget*>("warning"); },
           &OverlayPalette::stop}},
         &OverlayPalette::stop,
         &OverlayPalette::stop},
    };
    for (const Case& c : cases) {
        for (const ColorScheme to : {ColorScheme::light, ColorScheme::dark}) {
            const ColorScheme from = to == ColorScheme::light ? ColorScheme::dark : ColorScheme::light;
            SCOPED_TRACE(testing::Message() << c.name << (to == ColorScheme::light ? ", dark to light" : ", light to dark"));
            HoverRoot root;
            StatusOverlayView* view = c.make(from);
            root.hold(view);
            // The check is not shown at first. After 600 ms it has appeared and the entry
            // animations are over, so the ink measured below is at its final opacity.
            time.step(600);
            view->setColorScheme(to);
            const OverlayPalette palette(to);
            for (const Part& part : c.parts) {
                SCOPED_TRACE(part.name);
                QWidget* w = part.find(view);
                ASSERT_NE(w, nullptr);
                // The expected colour comes from the new palette and is blended over the same grey
                // as the drawing. A part that kept its old colour would be compared with the wrong
                // palette and fall outside the tolerance.
                const QColor want = overGrey(part.secondary ? palette.secondaryText() : palette.*part.colour);
                const QColor ink = inkOf(w);
                // 24 of a possible 765 leaves room for thin strokes that never cover a pixel
                // completely and for rounding in the blend.
                EXPECT_LT(distance(ink, want), 24) << ink.name().toStdString() << " for " << want.name().toStdString();
            }
            if (c.view) {
                // The button's colour is read from its kind, not from its pixels, since its title
                // and its fill would both count as ink. The scheme is checked as well because the
                // button keeps its own.
                EXPECT_EQ(view->viewButton()->kind().base, palette.*c.view);
                EXPECT_EQ(view->viewButton()->colorScheme(), to);
            }
            if (c.bar) {
                EXPECT_EQ(view->countdownColor(), palette.*c.bar);
            }
        }
    }
}

// Reduce motion turned on while shown: the spinner stands still, and a check not yet shown only fades in.
TEST_F(ScreensTest, StatusScreensTakeReduceMotionWhileShown) {
    HoverRoot root;
    auto* processing = new ProcessingOverlayView(environment(), StatusActions{});
    root.hold(processing);
    ASSERT_TRUE(processing->spinner()->isTicking());
    processing->setReduceMotion(true);
    // Stopping is not enough: the phase must also return to 0, so that the spinner rests in a
    // defined position and not wherever the last tick left it. Turning the setting off again
    // starts it once more.
    EXPECT_FALSE(processing->spinner()->isTicking());
    EXPECT_EQ(processing->spinner()->currentPhase(), 0);
    processing->setReduceMotion(false);
    EXPECT_TRUE(processing->spinner()->isTicking());

    HoverRoot processedRoot;
    auto* processed = new ProcessedOverlayView(environment(), QString("abc"), StatusActions{});
    processedRoot.hold(processed);
    NoteReadyCheck* check = processed->findChild<NoteReadyCheck*>();
    ASSERT_NE(check, nullptr);
    ASSERT_FALSE(check->isShown());
    // Set while the check is still waiting to appear, so its entry has to follow the new setting.
    // At 100 ms it is already at full scale but still partly transparent: it fades without
    // growing.
    processed->setReduceMotion(true);
    time.step(100);
    ASSERT_TRUE(check->isShown());
    EXPECT_EQ(check->scale(), 1);
    EXPECT_LT(check->opacity(), 1);
}

TEST_F(ScreensTest, RecordingPauseStopAndOrientationButtons) {
    HoverRoot root;
    int toggles = 0, stops = 0;
    // RecordingActions is filled by position too; the first two are the pause toggle and the stop.
    // The other two stay unset because nothing here should call them.
    auto* recording = new RecordingOverlayView(environment(), false,
                                               RecordingActions{[&] { ++toggles; }, [&] { ++stops; }, {}, {}});
    root.hold(recording);
    EXPECT_EQ(recording->pauseButton()->toolTip(), "Pause");
    EXPECT_FALSE(recording->pauseButton()->kind().isProminent());
    QTest::mouseClick(recording->pauseButton(), Qt::LeftButton, {}, QPoint(16, 16));
    QTest::mouseClick(recording->stopButton(), Qt::LeftButton, {}, QPoint(16, 16));
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(stops, 1);
    // The paused look is set from outside, as the host does once it has heard of the toggle.
    // Tooltip, glyph and colour have to change together, since the same button now resumes.
    recording->setPaused(true);
    EXPECT_EQ(recording->pauseButton()->toolTip(), "Resume");
    EXPECT_EQ(recording->pauseButton()->glyph(), Glyph::play);
    EXPECT_EQ(recording->pauseButton()->kind().base, OverlayPalette(ColorScheme::light).go);

    EXPECT_EQ(recording->wave()->width(), 66);
    root.pointTo(root.capsuleCentre());
    time.step(600);
    WidgetButton* orient = recording->orientationButton();
    EXPECT_EQ(orient->toolTip(), "Switch to vertical layout");
    EXPECT_EQ(orient->shapeRect().size(), QSizeF(36, 48));
    // The click goes to the layout store, and the screen turns because the store changed; the test
    // never sets the axis itself. The button's shape swaps its sides from 36 by 48 to 48 by 36,
    // and the wave narrows from 66 to 36.
    QTest::mouseClick(orient, Qt::LeftButton, {}, orient->shapeRect().center().toPoint());
    EXPECT_EQ(store.current.get().orientation, OverlayOrientation::vertical);
    EXPECT_EQ(recording->axis(), WidgetAxis::vertical);
    EXPECT_EQ(recording->wave()->width(), 36);
    EXPECT_EQ(orient->toolTip(), "Switch to horizontal layout");
    EXPECT_EQ(orient->shapeRect().size(), QSizeF(48, 36));
}

TEST_F(ScreensTest, AxisChangeTucksTheSideItemAndTheFirstReturnBringsItBack) {
    HoverRoot root;
    auto* recording = new RecordingOverlayView(environment(), false, RecordingActions{});
    root.hold(recording);
    // Hover is set directly, without a pointer position, so it cannot change by itself when the
    // capsule takes another shape under the pointer.
    recording->setHovered(true);
    time.step(600);
    ASSERT_TRUE(recording->side()->isVisible());

    store.toggleOrientation();
    EXPECT_TRUE(recording->isSideTucked());
    EXPECT_TRUE(recording->side()->isHidden());  // at once, no animation
    // With the first change at 0 ms, this brings the clock to 200, where the second change comes.
    // The first return is due at 250 and untucks the item; the second, due at 450, finds nothing
    // left to do. The item is therefore not hidden again in between.
    time.step(200, 50);
    store.toggleOrientation();
    EXPECT_TRUE(recording->side()->isHidden());
    time.step(50, 50);  // 0.25 s after the first change
    EXPECT_FALSE(recording->isSideTucked());
    EXPECT_TRUE(recording->isSideShown());
    time.step(200, 50);  // the second change's return changes nothing
    EXPECT_FALSE(recording->isSideTucked());
    EXPECT_TRUE(recording->side()->isVisible());
    EXPECT_EQ(recording->axis(), WidgetAxis::horizontal);

    // Not hovered: still tucks, nothing shows, and it is untucked 0.25 s later.
    recording->setHovered(false);
    time.step(600);
    store.toggleOrientation();
    EXPECT_TRUE(recording->isSideTucked());
    time.step(250, 50);
    EXPECT_FALSE(recording->isSideTucked());
    EXPECT_TRUE(recording->side()->isHidden());
}

TEST_F(ScreensTest, ReportsHotRectAndSizeWhenTheyChange) {
    HoverRoot root;
    std::vector<std::pair<Rect, WidgetSize>> reports;
    auto* recording = new RecordingOverlayView(environment(), false, RecordingActions{});
    // Attached before the screen is put into the root, so that the report made on being placed is
    // caught as well.
    recording->onReport = [&](const Rect& r, const WidgetSize& s) { reports.push_back({r, s}); };
    root.hold(recording, QPoint(40, 40));
    ASSERT_FALSE(reports.empty());
    // Copies the last report. A reference into the vector could dangle once toggling the
    // orientation adds more reports.
    const auto [hot, size] = reports.back();
    const QPointF capsule = recording->capsuleRect().topLeft();
    // The rectangle is in the root's coordinates, hence the offset of 40. It reaches 6 beyond the
    // capsule to the left and above, for the badge, and 42 beyond its right end for the side slot.
    // A capsule 200 wide would give 248. Below the capsule nothing is added.
    EXPECT_EQ(hot, (Rect{40 + capsule.x() - 6, 40 + capsule.y() - 6, size.width + 6 + 42, 48 + 6}));
    EXPECT_EQ(size.height, 48);
    store.toggleOrientation();
    EXPECT_EQ(reports.back().second.width, 48);
    // Upright, the side slot lies at the lower end, so the extra length moves from the width to
    // the height: 6 above and 44 below.
    EXPECT_EQ(reports.back().first.height, reports.back().second.height + 6 + 44);
}

TEST_F(ScreensTest, MeasuredSizesFitTheirPanelsWithTheSideSlot) {
    HoverRoot root;
    auto* recording = new RecordingOverlayView(environment(), false, RecordingActions{});
    root.hold(recording);
    const WidgetSize h = recording->capsuleSize();
    const Rect hotH = recording->hotRect();
    // The hot rectangle includes the side slot and the badge's margin, so it and not the capsule
    // alone has to fit: 448 by 80 lying, 80 by 234 upright. The streamed size is printed if the
    // check fails.
    EXPECT_LE(hotH.width, 448) << h.width;
    EXPECT_LE(hotH.height, 80);
    store.toggleOrientation();
    const WidgetSize v = recording->capsuleSize();
    const Rect hotV = recording->hotRect();
    EXPECT_LE(hotV.width, 80);
    EXPECT_LE(hotV.height, 234) << v.height;

    HoverRoot promptRoot;
    // The store is still set to vertical here, yet the prompt is measured against the lying panel.
    // The long name makes the title take its full 200, the widest case the panel must hold.
    auto* prompt = new PromptOverlayView(environment(), QString("A meeting application with a very long name indeed"),
                                         promptActions());
    promptRoot.hold(prompt);
    EXPECT_EQ(prompt->titleText()->width(), 200);
    EXPECT_TRUE(prompt->titleText()->shownText().endsWith(QChar(0x2026)));
    const int startWidth = prompt->startButton()->width();
    QTest::mouseClick(prompt->startButton(), Qt::LeftButton, {}, prompt->startButton()->rect().center());
    // The longer title "Starting…" widens the button. Pending events are processed so that a
    // posted layout request is carried out before the widths are read.
    QApplication::processEvents();
    EXPECT_GT(prompt->startButton()->width(), startWidth);
    EXPECT_EQ(prompt->titleText()->width(), 200);
    EXPECT_LE(prompt->hotRect().width, 448) << prompt->capsuleSize().width;
    EXPECT_LE(prompt->hotRect().height, 80);
}

TEST_F(ScreensTest, DragUnderTheThresholdSavesNothing) {
    HoverRoot root;
    auto* processing = new ProcessingOverlayView(environment(), StatusActions{});
    root.hold(processing);
    QWidget* handle = processing->dragHandle();
    // Near the right end at mid height. The move of 3 points that follows is too short to count as
    // a drag, so the window stays put and no custom position is stored.
    const QPoint at(handle->width() - 8, handle->height() / 2);
    const QPoint start = root.pos();
    QTest::mousePress(handle, Qt::LeftButton, {}, at);
    QTest::mouseMove(handle, at + QPoint(3, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, at + QPoint(3, 0));
    EXPECT_EQ(root.pos(), start);
    EXPECT_FALSE(store.current.get().hasCustomPosition);
    EXPECT_EQ(handle->cursor().shape(), Qt::OpenHandCursor);
}

TEST_F(ScreensTest, RealDragMovesTheWindowAndSavesOnePosition) {
    HoverRoot root;
    int changes = 0;
    store.onChange = [&](const OverlayLayoutPreferences&) { ++changes; };
    auto* processing = new ProcessingOverlayView(environment(), StatusActions{});
    root.hold(processing);
    QWidget* handle = processing->dragHandle();
    const QPoint at(handle->width() - 8, handle->height() / 2);
    // The pointer path is kept in global coordinates and mapped back before each event, because
    // the handle moves along with its window. Once the window has moved by 50, the global point at
    // 100 is only 50 from the press in the handle's coordinates; adding 100 locally would count
    // the first move twice.
    const QPoint globalStart = handle->mapToGlobal(at);
    const QPoint start = root.pos();
    QTest::mousePress(handle, Qt::LeftButton, {}, at);
    QTest::mouseMove(handle, handle->mapFromGlobal(globalStart + QPoint(50, 0)));
    EXPECT_EQ(root.pos(), start + QPoint(50, 0));
    QTest::mouseMove(handle, handle->mapFromGlobal(globalStart + QPoint(100, 0)));
    EXPECT_EQ(root.pos(), start + QPoint(100, 0));
    // Moving shifts the window but writes nothing; the position is stored once, on release.
    EXPECT_EQ(changes, 0);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFromGlobal(globalStart + QPoint(100, 0)));
    EXPECT_EQ(changes, 1);
    const auto prefs = store.current.get();
    EXPECT_TRUE(prefs.hasCustomPosition);
    // The stored left edge is that of a panel 448 wide centred on the window, hence half the width
    // minus 224. For a window 500 wide dragged from 100 to 200 it is 200 + 250 - 224 = 226. The
    // stored top counts upwards from the bottom of a screen 1080 high, so a y of 100 is stored as
    // 980.
    EXPECT_DOUBLE_EQ(prefs.left, start.x() + 100 + root.width() / 2.0 - 224);
    EXPECT_DOUBLE_EQ(prefs.top, 1080 - start.y());
}

TEST_F(ScreensTest, DragBeyondTheScreenKeepsTheWidgetInTheVisibleFrame) {
    HoverRoot root;
    auto* processing = new ProcessingOverlayView(environment(), StatusActions{});
    root.hold(processing);
    QWidget* handle = processing->dragHandle();
    const QPoint at(handle->width() - 8, handle->height() / 2);
    const QPoint globalStart = handle->mapToGlobal(at);
    QTest::mousePress(handle, Qt::LeftButton, {}, at);
    // Far beyond the screen on both axes, so both limits have to take hold in a single move.
    QTest::mouseMove(handle, handle->mapFromGlobal(globalStart + QPoint(5000, 5000)));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFromGlobal(globalStart + QPoint(5000, 5000)));
    // The capsule (not the transparent margins) touches the right edge and the top of the dock.
    const QRect capsule(handle->mapToGlobal(QPoint(0, 0)), handle->size());
    // QRect::right() and bottom() name the last pixel inside, one less than the edge, hence the +
    // 1. The window's own edge may lie beyond 1920, since its margins are transparent.
    EXPECT_EQ(capsule.right() + 1, 1920);
    EXPECT_EQ(capsule.bottom() + 1, 1050);
    EXPECT_GT(root.geometry().right() + 1, 1920);
}

// A press that began before its screen started leaving acts no more: released on its control during the
// removal, it runs nothing (no stop or pause for the host while the next screen shows, no second start),
// not even when the pointer moves on the control before the release, and the control springs back.
TEST_F(ScreensTest, APressBegunBeforeItsScreenStartedLeavingActsNoMore) {
    std::vector<std::string> calls;
    // Makes a callback that notes its name. The name is captured by value because it is a
    // parameter that is gone when the callback runs; the list is captured by reference so that all
    // screens write to the same one.
    const auto record = [&calls](const char* name) { return [&calls, name] { calls.push_back(name); }; };
    const auto recording = [&] {
        RecordingActions a;
        a.onPauseToggle = record("pause");
        a.onStop = record("stop");
        a.onDismiss = record("dismiss");
        a.onOpenApp = record("open");
        return new RecordingOverlayView(environment(), false, a);
    };
    const auto prompt = [&] {
        PromptActions a;
        a.onStart = record("start");
        a.onDismiss = [&calls](const QString& reason) { calls.push_back(reason.toStdString()); };
        a.onOpenApp = record("open");
        return new PromptOverlayView(environment(), QString("Zoom"), a);
    };
    // Turns a function that needs actions into one without arguments, as the case table wants.
    // make is copied because it is a parameter of this call, while record is a local of the test
    // and can be referred to. New actions are built for each screen.
    const auto status = [&](auto make) {
        return [&, make] { return make(StatusActions{record("view"), record("dismiss"), record("open")}); };
    };
    const auto processed = status(
        [&](StatusActions a) { return new ProcessedOverlayView(environment(), QString("tx"), std::move(a)); });
    const auto error = status(
        [&](StatusActions a) { return new ErrorOverlayView(environment(), QString("boom"), std::move(a)); });
    const auto processing =
        status([&](StatusActions a) { return new ProcessingOverlayView(environment(), std::move(a)); });
    const auto logo = [](OverlayWidget* w) { return w->findChild<WidgetButton*>("Open Pendrik"); };
    struct Case {
        const char* name;
        std::function<OverlayWidget*()> make;
        std::function<WidgetButton*(OverlayWidget*)> button;
    };
    // Each row pairs a factory with a lookup for the very class it builds; the static casts rely
    // on that pairing.
    const Case cases[] = {
        {"stop", recording, [](OverlayWidget* w) { return static_cast<RecordingOverlayView*>(w)->stopButton(); }},
        {"pause", recording, [](OverlayWidget* w) { return static_cast<RecordingOverlayView*>(w)->pauseButton(); }},
        {"orientation", recording,
         [](OverlayWidget* w) { return static_cast<RecordingOverlayView*>(w)->orientationButton(); }},
        {"recording's close badge", recording, [](OverlayWidget* w) { return w->closeBadge(); }},
        {"recording's logo", recording, logo},
        {"start", prompt, [](OverlayWidget* w) { return static_cast<PromptOverlayView*>(w)->startButton(); }},
        {"more options", prompt,
         [](OverlayWidget* w) -> WidgetButton* { return static_cast<PromptOverlayView*>(w)->menuButton(); }},
        {"review", processed, [](OverlayWidget* w) { return static_cast<StatusOverlayView*>(w)->viewButton(); }},
        {"view", error, [](OverlayWidget* w) { return static_cast<StatusOverlayView*>(w)->viewButton(); }},
        {"processing's logo", processing, logo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoverRoot root;
        OverlayWidget* screen = c.make();
        root.hold(screen);
        screen->setHovered(true);
        time.step(600);
        WidgetButton* button = c.button(screen);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        int clicks = 0;
        // Counts the Qt signal besides the recorded calls, because orientation and the menu do not
        // report through the action callbacks and would otherwise go unnoticed.
        QObject::connect(button, &QAbstractButton::clicked, button, [&clicks] { ++clicks; });
        calls.clear();
        const QPoint at = button->mapTo(&root, button->shapeRect().center().toPoint());
        // Sent to the native window and not to the button, so Qt itself decides which widget gets
        // the press and, later, the move and the release that belong to it.
        QTest::mousePress(root.windowHandle(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(button->isDown());

        screen->startLeaving();
        EXPECT_FALSE(button->isDown());
        time.step(40);
        // A Qt button goes down again when the pointer moves over it with the mouse button still
        // held, so this move would revive a press that had merely been lifted. It is one point
        // long to remain on the control.
        QTest::mouseMove(root.windowHandle(), at + QPoint(1, 1));
        QTest::mouseRelease(root.windowHandle(), Qt::LeftButton, {}, at + QPoint(1, 1));
        EXPECT_EQ(clicks, 0);
        EXPECT_EQ(calls, std::vector<std::string>{});
        EXPECT_FALSE(button->isDown());
        time.step(300);
        EXPECT_EQ(button->pressScale(), 1.0);
        auto* menu = qobject_cast<WidgetMenuButton*>(button);
        // Applies to the menu button alone; for the other controls the cast gives null and the
        // check passes.
        EXPECT_TRUE(!menu || !menu->openMenu());
    }
}

// The drag surface's press ends when its screen starts leaving. A press that has not become a drag ends
// without a report; a drag under way ends where it has brought the window, which is saved once, as at a
// release: the pointer moves the window no more, and the release saves nothing again.
TEST_F(ScreensTest, APressOnTheDragSurfaceEndsWhenItsScreenStartsLeaving) {
    struct Case {
        const char* name;
        QPoint dragged;  // before the screen starts leaving
        bool saves;
    };
    // A movement of 2 stays below the drag threshold and one of 60 exceeds it. The press comes
    // first, so its case runs before any position has been stored.
    const Case cases[] = {{"a press", QPoint(2, 0), false}, {"a drag", QPoint(60, 0), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoverRoot root;
        std::vector<OverlayLayoutPreferences> saved;
        store.onChange = [&](const OverlayLayoutPreferences& p) { saved.push_back(p); };
        auto* processing = new ProcessingOverlayView(environment(), StatusActions{});
        root.hold(processing);
        DragHandle* handle = processing->dragHandle();
        int released = 0;
        handle->onReleased = [&released] { ++released; };
        const QPoint at(handle->width() - 8, handle->height() / 2);
        const QPoint globalStart = handle->mapToGlobal(at);
        const QPoint start = root.pos();
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        QTest::mouseMove(handle, handle->mapFromGlobal(globalStart + c.dragged));
        ASSERT_TRUE(handle->isPressed());
        // Remembered before the screen starts leaving: the saved position and the window's place
        // after the late move are both compared with it.
        const QPoint reached = root.pos();
        EXPECT_EQ(reached, c.saves ? start + c.dragged : start);

        processing->startLeaving();
        EXPECT_FALSE(handle->isPressed());
        EXPECT_FALSE(handle->isDragging());
        EXPECT_EQ(released, 1);
        // An assertion, since the next check reads the first element and must not do so on an
        // empty list.
        ASSERT_EQ(saved.size(), c.saves ? 1u : 0u);
        if (c.saves) {
            EXPECT_DOUBLE_EQ(saved[0].left, reached.x() + root.width() / 2.0 - 224);
        }
        EXPECT_EQ(handle->cursor().shape(), Qt::OpenHandCursor);

        // Goes 80 points further with the button still held, then releases there. A press still
        // alive would move the window, and a release still heeded would save again or raise the
        // release count to 2.
        QTest::mouseMove(handle, handle->mapFromGlobal(globalStart + c.dragged + QPoint(80, 0)));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFromGlobal(globalStart + c.dragged + QPoint(80, 0)));
        EXPECT_EQ(root.pos(), reached);
        EXPECT_EQ(saved.size(), c.saves ? 1u : 0u);
        EXPECT_EQ(released, 1);
        // The store belongs to the fixture and outlives this round, while the list the callback
        // refers to does not. Without the reset a later change would write to a vector that no
        // longer exists.
        store.onChange = nullptr;
    }
}
