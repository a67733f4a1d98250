#pragma once
// What the panel's tests share: screens the test sets, a recorder of the actions the overlay's buttons
// reach, and the panel's whole world on one manual clock (the main loop's timers and posted jobs and the
// overlay's ticker).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Overlay/OverlayActions.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/OverlayWindowController.h"
#include "Overlay/PanelScreens.h"
#include "Platform/Clock.h"
#include "Platform/MainLoop.h"
#include "Platform/UserDefaults.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "Services/OverlayStateStore.h"
#include "unit/Overlay/OverlayTestSupport.h"

namespace pill::test {

// Screens in the toolkit's space, main first. The default: one 1920 x 1080 screen whose lowest 30 points
// are a dock.
class SetScreens final : public PanelScreens {
public:
    std::vector<PanelScreen> list{PanelScreen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1050}, 0}};
    std::vector<PanelScreen> screens() const override { return list; }
    void set(std::vector<PanelScreen> next) {
        list = std::move(next);
        changed();
    }
};

// Every action reached, as "name(argument)".
class RecordedActions final : public OverlayActions {
public:
    Observable<MarletPhase> phaseValue{MarletPhase::idle()};
    std::vector<std::string> calls;

    Observable<MarletPhase>& phase() override { return phaseValue; }
    void startRecordingTapped(const std::string& t) override { calls.push_back("startRecordingTapped(" + t + ")"); }
    void dismissOverlayPrompt(const std::string& r) override { calls.push_back("dismissOverlayPrompt(" + r + ")"); }
    void openMainAppTapped() override { calls.push_back("openMainAppTapped()"); }
    void disablePromptForApp(const std::string& n) override { calls.push_back("disablePromptForApp(" + n + ")"); }
    void resetDisabledPromptApps() override { calls.push_back("resetDisabledPromptApps()"); }
    void pauseRecording(const std::string& t) override { calls.push_back("pauseRecording(" + t + ")"); }
    void resumeRecording(const std::string& t) override { calls.push_back("resumeRecording(" + t + ")"); }
    void stopRecordingTapped(const std::string& t) override { calls.push_back("stopRecordingTapped(" + t + ")"); }
    void emitMarletResultView(const std::optional<std::string>& id) override {
        calls.push_back("emitMarletResultView(" + id.value_or("nil") + ")");
    }
    void viewErrorTapped() override { calls.push_back("viewErrorTapped()"); }
};

struct PanelWorld {
    PanelWorld() { overlayApplication(); }
    ManualClock clock;
    MainLoop loop{clock};
    OverlayTicker ticker{clock, OverlayTicker::Drive::manual};
    InMemoryUserDefaults defaults;
    OverlayLayoutPreferencesStore layoutStore{defaults};
    OverlayStateStore store;
    RecordedActions actions;
    std::shared_ptr<SetScreens> screens = std::make_shared<SetScreens>();

    std::unique_ptr<OverlayWindowController> makeController() {
        return std::make_unique<OverlayWindowController>(OverlayWindowController::Environment{
            actions, store, layoutStore, loop, ticker, screens, DesktopAppearance{}});
    }
    // Runs what is posted and due now.
    void settle() {
        loop.runPending();
        ticker.pump();
        loop.runPending();
    }
    // Moves time on by `ms` in steps of at most 10 ms, running what falls due after each.
    void advance(int64_t ms) {
        while (ms > 0) {
            const int64_t d = std::min<int64_t>(ms, 10);
            clock.advance(d);
            settle();
            ms -= d;
        }
    }
};

}  // namespace pill::test
