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
#include "Overlay/WidgetControls.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "PanelTestSupport.h"
#include "unit/AppState/BridgeAppStateFixture.h"

using namespace pill;
using namespace pill::test;

namespace {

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
    const auto starts = link->events("recording.start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].payload["trigger"], "prompt_button");
}

TEST_F(RealAppStateTest, ThePauseToggleSendsWhatTheHostsPhaseCallsFor) {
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
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // no desktop to ask
    const auto panelWindow = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "overlayPanel") return w;
        return static_cast<QWidget*>(nullptr);
    };
    auto panel = makeDesktopOverlayPanel(*state, store, layoutStore, loop);
    ASSERT_NE(panel, nullptr);
    QWidget* window = panelWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    store.set(OverlayPresentation::prompt(), "test");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(448, 80));
    panel->toggle();
    EXPECT_FALSE(window->isVisible());
    panel->show();
    EXPECT_TRUE(window->isVisible());
    panel->hide();
    EXPECT_FALSE(window->isVisible());
    store.set(OverlayPresentation::hidden(), "test");
    advance(180);
    panel.reset();
    EXPECT_EQ(panelWindow(), nullptr);
}
