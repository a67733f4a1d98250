// The root view over the real BridgeAppState (on a scripted host link): the buttons' actions go out to the
// host as the host expects them, and the recording screen follows the host's phase.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "Overlay/OverlayActions.h"
#include "Overlay/OverlayContentView.h"
#include "Overlay/OverlayPanelFactory.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/WidgetControls.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "PanelTestSupport.h"
#include "unit/AppState/BridgeAppStateFixture.h"

using namespace pill;
using namespace pill::test;

namespace {

// Drives the overlay's root view from a real application state whose host link is scripted, so a
// test can check both ends. Host events and microphone changes go in and must change the
// presentation and the screen on show; clicks on that screen must come out as frames on the link.
// Actions are built from the state and the view from the actions, so the fixture sets them up in
// that order and releases the view first. Time is manual: nothing counts down until a test steps
// the clock.
class RealAppStateTest : public BridgeAppStateTest {
protected:
    void SetUp() override {
        overlayApplication();
        BridgeAppStateTest::SetUp();
        actions = OverlayActions::forBridgeAppState(*state);
        view = std::make_unique<OverlayContentView>(*actions, store, layoutStore, ticker,
                                                    std::make_shared<SetScreens>(), DesktopAppearance{});
    }
    void TearDown() override { view.reset(); }
    // Moves time on by `ms` in steps of 10 ms, running the ticker and the main loop after each.
    void step(int64_t ms) {
        // Small steps let each timer fire near its due time instead of all in one jump. A value
        // that is no multiple of 10 rounds up: 25 advances the clock by 30.
        for (; ms > 0; ms -= 10) {
            clock.advance(10);
            ticker.pump();
            drain();
        }
    }

    OverlayTicker ticker{clock, OverlayTicker::Drive::manual};
    OverlayLayoutPreferencesStore layoutStore{defaults};
    std::unique_ptr<OverlayActions> actions;
    std::unique_ptr<OverlayContentView> view;
};

}  // namespace

TEST_F(RealAppStateTest, StartOnThePromptSendsRecordingStartFromThePromptButton) {
    store.setPrompt("Zoom", "test");
    store.set(OverlayPresentation::prompt(), "test");
    auto* prompt = qobject_cast<PromptOverlayView*>(view->currentScreen());
    ASSERT_NE(prompt, nullptr);
    prompt->startButton()->click();
    drain();
    // The size is asserted before the first element is read, because a failed ASSERT ends the test
    // and an empty list is never indexed.
    const auto starts = link->events("recording.start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].payload["trigger"], "prompt_button");
}

TEST_F(RealAppStateTest, ThePauseToggleSendsWhatTheHostsPhaseCallsFor) {
    // The host reports the pause itself, so the one toggle button must send resume here and no
    // pause.
    event("marlet.status", json{{"processingStatus", "PAUSED"}, {"sessionId", "s-1"}});
    ASSERT_EQ(store.presentation.get(), OverlayPresentation::recording());
    auto* recording = qobject_cast<RecordingOverlayView*>(view->currentScreen());
    ASSERT_NE(recording, nullptr);
    EXPECT_TRUE(recording->isPaused());
    recording->pauseButton()->click();
    drain();
    ASSERT_EQ(link->events("recording.resume").size(), 1u);
    EXPECT_EQ(link->events("recording.resume")[0].payload["trigger"], "overlay_button");
    EXPECT_TRUE(link->events("recording.pause").empty());
}

TEST_F(RealAppStateTest, TheDesktopFactoryBuildsAPanelThatFollowsThePresentation) {
    // Set before the factory runs, and it stays set for the rest of the process.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // no desktop to ask
    // Finds the panel by object name among the live top-level widgets. Null means none exists,
    // which the last check relies on.
    const auto panelWindow = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "overlayPanel") return w;
        // The cast gives both returns the same type, as the lambda's deduced return type requires.
        return static_cast<QWidget*>(nullptr);
    };
    auto panel = makeDesktopOverlayPanel(*state, store, layoutStore, loop);
    ASSERT_NE(panel, nullptr);
    QWidget* window = panelWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    store.set(OverlayPresentation::prompt(), "test");
    // Checked with no turn of the main loop in between: the panel must follow the store at once.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(448, 80));
    panel->toggle();
    EXPECT_FALSE(window->isVisible());
    panel->show();
    EXPECT_TRUE(window->isVisible());
    panel->hide();
    EXPECT_FALSE(window->isVisible());
    store.set(OverlayPresentation::hidden(), "test");
    // Lets the delayed hide fall due before the panel is destroyed.
    advance(180);
    panel.reset();
    EXPECT_EQ(panelWindow(), nullptr);
}

// A screen taken away in the last moments of its countdown acts no more while it leaves: no dismissal
// reaches the state after it has moved on (one while idle would keep the next meeting's prompt away).
TEST_F(RealAppStateTest, AScreenTakenAwayJustBeforeItsEndLeavesTheStateAlone) {
    const MicUser zoom = user("us.zoom.xos", "Zoom");
    const MicUser teams = user("com.microsoft.teams", "Microsoft Teams");
    struct Case {
        const char* name;
        std::function<void()> show;
        int64_t shownMs;
        std::function<void()> takeAway;
        OverlayPresentation after;
    };
    const auto noteReady = [this] { event("marlet.processing.completed", json{{"transactionId", "t-1"}}); };
    // Looked up at each click, since the screen does not exist yet when the table is built.
    const auto statusScreen = [this] { return qobject_cast<StatusOverlayView*>(view->currentScreen()); };
    // Each show time stops just short of the screen's countdown: 9900 of 10000 ms for a note,
    // 24900 of 25000 for a prompt. The 300 ms stepped afterwards pass that end, so a countdown
    // still running would send its dismissal: 9900 + 300 = 10200.
    const Case cases[] = {
        {"the note closed", noteReady, 9900, [&] { statusScreen()->closeBadge()->click(); },
         OverlayPresentation::hidden()},
        {"the note reviewed", noteReady, 9900, [&] { statusScreen()->viewButton()->click(); },
         OverlayPresentation::hidden()},
        {"the meeting lets go of the microphone", [&] { mic({zoom}, {zoom}); }, 24900, [&] { mic({}, {}); },
         OverlayPresentation::hidden()},
        {"the note replaced by an error", noteReady, 9950, [&] { event("marlet.error", {{"errorMessage", "boom"}}); },
         OverlayPresentation::error(std::string("boom"))},
    };
    view->resize(448, 80);
    view->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.show();
        ASSERT_NE(shown().logText(), "hidden");
        step(c.shownMs);
        c.takeAway();
        drain();
        ASSERT_EQ(shown().logText(), c.after.logText());
        step(300);
        EXPECT_EQ(shown().logText(), c.after.logText());
        EXPECT_TRUE(link->telemetry("widget_prompt_dismissed").empty());
        // The error is still on show, only 300 ms into its own countdown, so it is closed to let
        // the next prompt appear.
        if (c.after.kind() != OverlayPresentation::Kind::hidden) {
            view->currentScreen()->closeBadge()->click();
            drain();
        }

        // The next meeting is offered.
        mic({teams}, {teams});
        EXPECT_EQ(shown().logText(), "prompt");
        mic({}, {});
        step(1000);
        // Empties the recorded frames so that each case starts with none from the one before.
        link->frames.clear();
    }
}
