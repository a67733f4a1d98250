// The root view against a recorder of the actions: which screen each presentation shows, which action each
// button reaches, the pause toggle read at the press, hover with its exit grace, and the transitions
// (the old screen lives until its removal has played; the same screen type is updated in place).
#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>

#include <memory>

#include "Overlay/MotionPresence.h"
#include "Overlay/OverlayContentView.h"
#include "Overlay/OverlayViews/OverlayViewParts.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/WidgetControls.h"
#include "PanelTestSupport.h"

using namespace pill;
using namespace pill::test;

namespace {

// Holds the real view, wired to the stores, recorder, manual clock and ticker inherited from
// PanelWorld. A base is built before the members here and destroyed after them, so those objects
// are ready when the view is made and still there when it goes. Nothing moves by itself: a test
// changes the store or the clock, pumps the ticker, then reads the view or the recorded calls.
class ContentViewTest : public ::testing::Test, protected PanelWorld {
protected:
    ContentViewTest() {
        // The view starts with no presentation set by the test. It is not shown here either; tests
        // that need real visibility or mouse delivery call show() themselves.
        view = std::make_unique<OverlayContentView>(actions, store, layoutStore, ticker, screens, DesktopAppearance{});
        view->resize(448, 80);
        view->onWidgetSizeChange = [this](const WidgetSize& s) { sizes.push_back(s); };
    }
    // Pumps once without moving the clock, so a transition set off here is still at its very start
    // when this returns. Call finish() or step() to let it play.
    void present(const OverlayPresentation& p) {
        store.set(p, "test");
        ticker.pump();
    }
    // Lets every transition finish (and deferred deletions run).
    void finish() {
        // 100 rounds of 16 ms are 1600 ms of clock time. Running countdowns lose that much too, so
        // a test that needs exact countdown times must not call this after presenting.
        for (int i = 0; i < 100; ++i) {
            clock.advance(16);
            ticker.pump();
        }
        // No event loop runs between the steps of a test, so objects handed to deleteLater() stay
        // alive until these events are sent by hand. Without this line, checks that an old screen
        // is gone would fail.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Moves time on by `ms` in steps of 10 ms, pumping the ticker after each.
    void step(int64_t ms) {
        // A time that is not a multiple of 10 is rounded up: 25 gives three steps, 30 ms in all.
        // The small steps let a deadline fire near its own time instead of after one big jump.
        for (; ms > 0; ms -= 10) {
            clock.advance(10);
            ticker.pump();
        }
    }
    // A point 20 right of and 20 below the top left corner of the hot rectangle, which is enough
    // to be inside it. The rectangle must already be known, so present a screen first.
    QPointF hotCentre() const {
        const Rect r = view->hotRect();
        return QPointF(r.x + 20, r.y + 20);
    }
    std::unique_ptr<OverlayContentView> view;
    std::vector<WidgetSize> sizes;
};

template <typename T>
T* screenAs(OverlayContentView& view) {
    // Gives null both when there is no current screen and when it is of another type, so one check
    // for null covers both.
    return qobject_cast<T*>(view.currentScreen());
}

// The screen's countdown, if it has one.
const OverlayCountdown* countdownOf(OverlayWidget* screen) {
    // The countdown belongs to the screen: the pointer is good only while that screen lives.
    // Callers use the result unchecked, so they must pass a prompt or a status screen that has a
    // countdown.
    if (auto* prompt = qobject_cast<PromptOverlayView*>(screen)) return &prompt->countdownState();
    if (auto* status = qobject_cast<StatusOverlayView*>(screen)) return status->countdownState();
    return nullptr;
}

// The screen's call-to-action button.
WidgetButton* mainButton(OverlayWidget* screen) {
    if (auto* prompt = qobject_cast<PromptOverlayView*>(screen)) return prompt->startButton();
    if (auto* status = qobject_cast<StatusOverlayView*>(screen)) return status->viewButton();
    return nullptr;
}

}  // namespace

TEST_F(ContentViewTest, EachPresentationShowsItsScreen) {
    struct Case {
        OverlayPresentation presentation;
        const char* screen;
    };
    const Case cases[] = {
        {OverlayPresentation::prompt(), "prompt"},
        {OverlayPresentation::recording(), "recording"},
        {OverlayPresentation::processing(), "processing"},
        {OverlayPresentation::processed("tx-1"), "processed"},
        {OverlayPresentation::error("boom"), "error"},
    };
    EXPECT_EQ(view->currentScreen(), nullptr);
    EXPECT_TRUE(WidgetGeometry::isNull(view->hotRect()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        // Going through hidden and letting it finish empties the view, so each case builds its
        // screen from nothing instead of replacing the one before.
        present(OverlayPresentation::hidden());
        finish();
        EXPECT_EQ(view->screenCount(), 0);
        present(c.presentation);
        ASSERT_NE(view->currentScreen(), nullptr);
        EXPECT_EQ(view->currentScreen()->objectName(), c.screen);
        finish();
        // The capsule sits centred, 8 points below the top.
        OverlayWidget* screen = view->currentScreen();
        // The capsule's rectangle is in the screen's own coordinates, so it is moved by the
        // screen's position before it is compared with the view. The view is 448 wide, so the
        // centre is 224. The tolerance leaves room for half a pixel: a capsule 201 wide placed at
        // 123 has its centre at 223.5.
        const QRectF capsule = screen->capsuleRect().translated(screen->pos());
        EXPECT_NEAR(capsule.top(), 8, 0.01);
        EXPECT_NEAR(capsule.center().x(), 224, 0.51);
        EXPECT_FALSE(WidgetGeometry::isNull(view->hotRect()));
        // With one screen alive there is nothing to merge, so the reported size is exactly that
        // screen's capsule.
        EXPECT_EQ(view->widgetSize(), screen->capsuleSize());
    }
}

TEST_F(ContentViewTest, EachButtonReachesItsAction) {
    struct Case {
        OverlayPresentation presentation;
        std::function<QAbstractButton*(OverlayWidget*)> button;
        std::string call;
    };
    // Looks a button up by its object name at any depth below the screen. A name that is not found
    // gives null, which the check before the click turns into a failure of that case.
    const auto named = [](const char* name) {
        return [name](OverlayWidget* w) { return w->findChild<QAbstractButton*>(name); };
    };
    const auto badge = [](OverlayWidget* w) { return static_cast<QAbstractButton*>(w->closeBadge()); };
    const Case cases[] = {
        {OverlayPresentation::prompt(), named("Start"), "startRecordingTapped(prompt_button)"},
        {OverlayPresentation::prompt(), badge, "dismissOverlayPrompt(close_button)"},
        {OverlayPresentation::prompt(), named("Open Pendrik"), "openMainAppTapped()"},
        {OverlayPresentation::recording(), named("End session"), "stopRecordingTapped(overlay_button)"},
        {OverlayPresentation::recording(), badge, "dismissOverlayPrompt(close_button)"},
        {OverlayPresentation::recording(), named("Open Pendrik"), "openMainAppTapped()"},
        {OverlayPresentation::processing(), badge, "dismissOverlayPrompt(close_button)"},
        {OverlayPresentation::processing(), named("Open Pendrik"), "openMainAppTapped()"},
        {OverlayPresentation::processed("tx-7"), [](OverlayWidget* w) {
             return static_cast<QAbstractButton*>(static_cast<StatusOverlayView*>(w)->viewButton()); },
         "emitMarletResultView(tx-7)"},
        {OverlayPresentation::processed(std::nullopt), [](OverlayWidget* w) {
             // A note without an id must still reach the action. The recorder writes the missing
             // id as "nil", which keeps this case apart from one with an id.
             return static_cast<QAbstractButton*>(static_cast<StatusOverlayView*>(w)->viewButton()); },
         "emitMarletResultView(nil)"},
        {OverlayPresentation::processed("tx-7"), badge, "dismissOverlayPrompt(close_button)"},
        {OverlayPresentation::processed("tx-7"), named("Open Pendrik"), "openMainAppTapped()"},
        {OverlayPresentation::error("boom"), [](OverlayWidget* w) {
             return static_cast<QAbstractButton*>(static_cast<StatusOverlayView*>(w)->viewButton()); },
         "viewErrorTapped()"},
        {OverlayPresentation::error("boom"), badge, "dismissOverlayPrompt(close_button)"},
        {OverlayPresentation::error("boom"), named("Open Pendrik"), "openMainAppTapped()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presentation.logText() + " -> " + c.call);
        present(OverlayPresentation::hidden());
        finish();
        present(c.presentation);
        finish();
        QAbstractButton* button = c.button(view->currentScreen());
        ASSERT_NE(button, nullptr);
        // Cleared right before the click, so that only what the click causes is compared. The
        // whole list is compared, so a second action or a missing one fails as well.
        actions.calls.clear();
        button->click();
        EXPECT_EQ(actions.calls, std::vector<std::string>{c.call});
    }
}

TEST_F(ContentViewTest, ThePromptMenuReachesDisableAndReset) {
    store.setPrompt("Zoom", "test");
    store.set(OverlayPresentation::prompt(), "test");
    // The screen is read without pumping the ticker: the view has to build it as the store
    // changes, not at the next tick.
    auto* prompt = screenAs<PromptOverlayView>(*view);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->titleText()->text(), PromptOverlayView::title(QString("Zoom")));
    const auto& items = prompt->menuButton()->items();
    ASSERT_EQ(items.size(), 2u);
    // The items' actions are run directly, without opening the menu. The first one must carry the
    // app name held by the prompt at that moment.
    items[0].action();
    items[1].action();
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"disablePromptForApp(Zoom)", "resetDisabledPromptApps()"}));
    // A new name for the showing prompt updates it in place.
    store.setPrompt("Teams", "test");
    EXPECT_EQ(screenAs<PromptOverlayView>(*view), prompt);
    EXPECT_EQ(prompt->titleText()->text(), PromptOverlayView::title(QString("Teams")));
}

TEST_F(ContentViewTest, ThePromptCountsDownItsOwnDurations) {
    // The fixture's view goes first. Assigning straight over it would build the new view while the
    // old one still followed the same store and recorded into the same list.
    view.reset();
    view = std::make_unique<OverlayContentView>(actions, store, layoutStore, ticker, screens, DesktopAppearance{},
                                                nullptr, OverlayCountdowns{PromptDurations{1, 0.5, 0.05}, StatusDurations{1, 0.05}});
    view->resize(448, 80);
    view->show();
    present(OverlayPresentation::prompt());
    // The 1600 ms that finish() runs are enough for these shortened times, though far short of the
    // usual 25000 ms. The single entry expected below also shows that the time-out fires once,
    // although time runs on after it.
    finish();
    EXPECT_EQ(actions.calls, std::vector<std::string>{"dismissOverlayPrompt(auto_timeout)"});
}

TEST_F(ContentViewTest, ThePauseToggleFollowsThePhaseAtThePress) {
    struct Case {
        MarletPhase phase;
        bool shownPaused;
        std::string call;
    };
    // Only a recording phase that is paused shows as paused and resumes. Processing and idle count
    // as not paused, so a press then asks for a pause.
    const Case cases[] = {
        {MarletPhase::recording(false), false, "pauseRecording(overlay_button)"},
        {MarletPhase::recording(true), true, "resumeRecording(overlay_button)"},
        {MarletPhase::processing(), false, "pauseRecording(overlay_button)"},
        {MarletPhase::idle(), false, "pauseRecording(overlay_button)"},
    };
    present(OverlayPresentation::recording());
    auto* recording = screenAs<RecordingOverlayView>(*view);
    ASSERT_NE(recording, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase.logText());
        // The showing screen must follow the phase at once, with no pump. The recorder only notes
        // the click and leaves the phase alone, so each case sets its own.
        actions.phaseValue.set(c.phase);
        EXPECT_EQ(recording->isPaused(), c.shownPaused);
        actions.calls.clear();
        recording->pauseButton()->click();
        EXPECT_EQ(actions.calls, std::vector<std::string>{c.call});
    }
    // A screen created while paused starts paused.
    actions.phaseValue.set(MarletPhase::recording(true));
    present(OverlayPresentation::hidden());
    finish();
    present(OverlayPresentation::recording());
    EXPECT_TRUE(screenAs<RecordingOverlayView>(*view)->isPaused());
}

TEST_F(ContentViewTest, NothingHoversBeforeTheHotRectangleIsKnown) {
    // The view must remember this position. The pointer does not move again, yet the test expects
    // hover as soon as the prompt's hot rectangle arrives around the point.
    view->pointerMoved(QPointF(200, 30));
    EXPECT_FALSE(view->isHovered());
    present(OverlayPresentation::prompt());
    // Now the widget has reported its region and the pointer is inside it.
    EXPECT_TRUE(view->isHovered());
    EXPECT_TRUE(view->currentScreen()->isHovered());
}

TEST_F(ContentViewTest, HoverExitGrace) {
    present(OverlayPresentation::prompt());
    finish();
    view->pointerMoved(hotCentre());
    EXPECT_TRUE(view->isHovered());

    // Leave and come back after 0.1 s: hovered throughout.
    view->pointerMoved(QPointF(440, 78));
    for (int i = 0; i < 10; ++i) {
        clock.advance(10);
        ticker.pump();
        EXPECT_TRUE(view->isHovered());
    }
    // Coming back must cancel the pending exit. The 500 ms that follow are well past the 200 ms
    // grace, so an exit left running would show up here.
    view->pointerMoved(hotCentre());
    clock.advance(500);
    ticker.pump();
    EXPECT_TRUE(view->isHovered());

    // Leave (the pointer leaves the panel) for 0.3 s: unhovered at 0.2 s.
    view->pointerMoved(std::nullopt);
    clock.advance(190);
    ticker.pump();
    EXPECT_TRUE(view->isHovered());
    EXPECT_TRUE(view->currentScreen()->isHovered());
    // 190 + 10 makes exactly 200 ms: hover ends when the grace is reached, not at a later tick.
    // View and screen must change together.
    clock.advance(10);
    ticker.pump();
    EXPECT_FALSE(view->isHovered());
    EXPECT_FALSE(view->currentScreen()->isHovered());
    clock.advance(100);
    ticker.pump();
    EXPECT_FALSE(view->isHovered());
}

TEST_F(ContentViewTest, AScreenChangeKeepsTheOldScreenUntilItsRemovalHasPlayed) {
    present(OverlayPresentation::prompt());
    finish();
    // A QPointer turns null when its object is destroyed, so it can be asked later whether the old
    // screen is gone. A plain pointer would dangle.
    QPointer<OverlayWidget> prompt = view->currentScreen();
    present(OverlayPresentation::recording());
    QPointer<OverlayWidget> recording = view->currentScreen();
    EXPECT_NE(prompt, recording);
    // Both alive and drawn; the widget as a whole does not leave.
    EXPECT_EQ(view->screenCount(), 2);
    // A child of a window that is not shown reports itself as not visible, hence the second half
    // of the condition.
    EXPECT_TRUE(prompt->isVisible() || !view->isVisible());
    EXPECT_FALSE(view->widgetHolder()->isHidden());
    EXPECT_FALSE(view->widgetPresence()->isRemoving());
    // While both live the reports merge: the larger size.
    EXPECT_EQ(view->widgetSize(), WidgetGeometry::mergeSizes({prompt->capsuleSize(), recording->capsuleSize()}));
    finish();
    EXPECT_EQ(view->screenCount(), 1);
    EXPECT_TRUE(prompt.isNull());
    EXPECT_EQ(view->widgetSize(), recording->capsuleSize());
}

TEST_F(ContentViewTest, TheSameScreenTypeIsUpdatedInPlace) {
    present(OverlayPresentation::processed("first"));
    finish();
    auto* processed = screenAs<ProcessedOverlayView>(*view);
    ASSERT_NE(processed, nullptr);
    // With the 1600 ms from finish() this makes 4600 of the note's 10000 ms, so the progress is
    // well away from its starting value and a restarted countdown would be noticed.
    clock.advance(3000);
    ticker.pump();
    const double progress = processed->countdownState()->progress();
    present(OverlayPresentation::processed("second"));
    EXPECT_EQ(screenAs<ProcessedOverlayView>(*view), processed);
    EXPECT_EQ(view->screenCount(), 1);
    EXPECT_EQ(processed->rowName(), "second");
    // The countdown goes on from where it was.
    EXPECT_DOUBLE_EQ(processed->countdownState()->progress(), progress);
    // The click must send the id of the update, not the one the screen was created with.
    processed->viewButton()->click();
    EXPECT_EQ(actions.calls, std::vector<std::string>{"emitMarletResultView(second)"});

    present(OverlayPresentation::error("one"));
    finish();
    auto* error = screenAs<ErrorOverlayView>(*view);
    present(OverlayPresentation::error("two"));
    EXPECT_EQ(screenAs<ErrorOverlayView>(*view), error);
    EXPECT_EQ(error->detailText()->text(), "two");
}

TEST_F(ContentViewTest, HiddenTakesTheWholeWidgetOutAndAScreenBringsItBack) {
    present(OverlayPresentation::prompt());
    finish();
    QPointer<OverlayWidget> prompt = view->currentScreen();
    present(OverlayPresentation::hidden());
    // At once: nothing takes the pointer and the size is gone; the widget is still drawn as it leaves.
    EXPECT_TRUE(WidgetGeometry::isNull(view->hotRect()));
    EXPECT_EQ(view->widgetSize(), (WidgetSize{0, 0}));
    EXPECT_TRUE(view->widgetPresence()->isRemoving());
    EXPECT_FALSE(prompt.isNull());
    // Back before the removal ends: the widget turns round with a new screen; the old one goes on leaving.
    clock.advance(50);
    ticker.pump();
    present(OverlayPresentation::prompt());
    EXPECT_FALSE(view->widgetPresence()->isRemoving());
    QPointer<OverlayWidget> again = view->currentScreen();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, prompt);
    finish();
    EXPECT_TRUE(prompt.isNull());
    EXPECT_FALSE(again.isNull());

    present(OverlayPresentation::hidden());
    finish();
    EXPECT_TRUE(again.isNull());
    EXPECT_EQ(view->screenCount(), 0);
    EXPECT_TRUE(view->widgetHolder()->isHidden());
}

// A screen that starts leaving (the whole widget hidden, or the screen replaced) is still drawn until its
// removal has played, but acts no more: a countdown or a start time-out that would have run out during the
// removal reaches nothing, its menu closes and the pointer passes through it.
TEST_F(ContentViewTest, ALeavingScreenActsNoMore) {
    struct Case {
        const char* name;
        OverlayPresentation shown;
        std::function<void(OverlayWidget*)> act;  // at once, on the shown screen
        int64_t untilEndMs;                       // how long before its countdown (or time-out) ends it leaves
        OverlayPresentation next;
    };
    const auto start = [](OverlayWidget* w) { static_cast<PromptOverlayView*>(w)->startButton()->click(); };
    // The times are the full lengths that the screens run to: 10000 ms for a note or an error,
    // 25000 ms for a waiting prompt, and 10000 ms for the start time-out once its button is
    // pressed.
    const Case cases[] = {
        {"note ready, hidden", OverlayPresentation::processed("tx"), nullptr, 10000, OverlayPresentation::hidden()},
        {"note ready, replaced by an error", OverlayPresentation::processed("tx"), nullptr, 10000,
         OverlayPresentation::error("boom")},
        {"error, hidden", OverlayPresentation::error("boom"), nullptr, 10000, OverlayPresentation::hidden()},
        {"prompt, hidden", OverlayPresentation::prompt(), nullptr, 25000, OverlayPresentation::hidden()},
        {"prompt, replaced by the recording", OverlayPresentation::prompt(), nullptr, 25000,
         OverlayPresentation::recording()},
        {"starting prompt, hidden", OverlayPresentation::prompt(), start, 10000, OverlayPresentation::hidden()},
    };
    view->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present(OverlayPresentation::hidden());
        finish();
        present(c.shown);
        QPointer<OverlayWidget> old = view->currentScreen();
        ASSERT_NE(old, nullptr);
        if (c.act) c.act(old);
        // Stops 30 ms before the end: 9970 ms for a note. There is no finish() after presenting,
        // as its 1600 ms would carry the screen past its end.
        step(c.untilEndMs - 30);
        auto* prompt = qobject_cast<PromptOverlayView*>(old.data());
        QPointer<QMenu> menu;
        if (prompt) {
            prompt->menuButton()->present();
            menu = prompt->menuButton()->openMenu();
            ASSERT_TRUE(menu && menu->isVisible());
        }
        // Drops the call made by pressing the start button, so that the empty list expected at the
        // end speaks only of the time after leaving.
        actions.calls.clear();
        const double progress = countdownOf(old)->progress();

        present(c.next);
        ASSERT_FALSE(old.isNull());
        EXPECT_TRUE(old->isVisible());
        WidgetButton* button = mainButton(old);
        const QPoint onButton = button->mapTo(view.get(), button->rect().center());
        // Asks which widget would get the pointer at the centre of the old button. It may be none
        // or part of the new screen, but not the old screen or anything inside it.
        QWidget* hit = view->childAt(onButton);
        EXPECT_FALSE(hit && (hit == old || old->isAncestorOf(hit))) << hit->objectName().toStdString();
        // With nothing in front of it, a click there reaches nothing.
        if (c.next.kind() == OverlayPresentation::Kind::hidden)
            QTest::mouseClick(view->windowHandle(), Qt::LeftButton, {}, onButton);
        if (prompt) {
            EXPECT_FALSE(prompt->hasPendingStartTimeout());
            EXPECT_TRUE(menu.isNull() || !menu->isVisible());
        }
        // 20 of the remaining 30 ms: the countdown would still be running, so unchanged progress
        // shows that it has stopped and is not merely kept from acting.
        step(20);
        EXPECT_DOUBLE_EQ(countdownOf(old)->progress(), progress);

        // Now past the old end: 9970 + 20 + 300 is 10290 ms for a note that would have run out at
        // 10000.
        step(300);
        EXPECT_EQ(actions.calls, std::vector<std::string>{});
        finish();
        EXPECT_TRUE(old.isNull());
    }
}

// Hidden, and the same screen type again before the widget's removal has played: the widget turns round
// with a new screen that starts afresh, while the old one goes on leaving.
TEST_F(ContentViewTest, AScreenBackWithinTheWidgetsRemovalStartsAfresh) {
    struct Case {
        const char* name;
        std::function<void()> show;
        std::function<void(OverlayWidget*)> act;  // at once, on the shown screen
        int64_t shownMs;
        std::function<void()> bringBack;
        int64_t countdownMs;
        std::string expiry;
    };
    const auto start = [](OverlayWidget* w) { static_cast<PromptOverlayView*>(w)->startButton()->click(); };
    // Only the store is changed here, so the caller pumps the ticker afterwards. The captured
    // pointers are to string literals, which outlive the lambdas.
    const auto promptFor = [this](const char* app) { return [this, app] { store.setPrompt(std::string(app), "test"); }; };
    const auto note = [this](const char* id) {
        return [this, id] { store.set(OverlayPresentation::processed(std::string(id)), "test"); };
    };
    // The old screen is left in a state that must not carry over: 100 ms past its end, or 3000 ms
    // into starting. A prompt that runs out reports auto_timeout, while a note that runs out
    // reports close_button.
    const Case cases[] = {
        {"an expired prompt", promptFor("Zoom"), nullptr, 25100, promptFor("Teams"), 25000,
         "dismissOverlayPrompt(auto_timeout)"},
        {"a starting prompt", promptFor("Zoom"), start, 3000, promptFor("Teams"), 25000,
         "dismissOverlayPrompt(auto_timeout)"},
        {"an expired note", note("a"), nullptr, 10100, note("b"), 10000, "dismissOverlayPrompt(close_button)"},
    };
    view->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present(OverlayPresentation::hidden());
        finish();
        c.show();
        ticker.pump();
        QPointer<OverlayWidget> old = view->currentScreen();
        ASSERT_NE(old, nullptr);
        if (c.act) c.act(old);
        step(c.shownMs);

        present(OverlayPresentation::hidden());
        step(50);
        c.bringBack();
        ticker.pump();
        EXPECT_FALSE(view->widgetPresence()->isRemoving());
        OverlayWidget* fresh = view->currentScreen();
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, old);
        const OverlayCountdown* countdown = countdownOf(fresh);
        EXPECT_TRUE(countdown->isActive());
        // An expired old screen has already dismissed itself. If that mark or its used-up progress
        // were carried over, the new screen would never end by itself.
        EXPECT_FALSE(countdown->didAutoDismiss());
        EXPECT_DOUBLE_EQ(countdown->progress(), 1);
        if (auto* prompt = qobject_cast<PromptOverlayView*>(fresh)) {
            EXPECT_FALSE(prompt->isStarting());
            EXPECT_TRUE(prompt->startButton()->isEnabled());
            EXPECT_EQ(prompt->startButton()->title(), "Start");
            EXPECT_EQ(prompt->titleText()->text(), PromptOverlayView::title(QString("Teams")));
        }

        // The new screen counts its whole time and ends itself once; the old one is gone.
        actions.calls.clear();
        // For a prompt this is 24900 ms with nothing recorded, then 25100 ms with one dismissal.
        // An earlier one would mean that time spent by the old screen was counted.
        step(c.countdownMs - 100);
        // The message is evaluated only when the check fails, and then the list has a first entry
        // to read.
        EXPECT_TRUE(actions.calls.empty()) << actions.calls.front();
        step(200);
        EXPECT_EQ(actions.calls, std::vector<std::string>{c.expiry});
        // step() does not run deferred deletions, so they are sent here before asking whether the
        // old screen is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(old.isNull());
    }
}
