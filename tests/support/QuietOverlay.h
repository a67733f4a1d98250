#pragma once
// What a program needs to put the overlay's panel up without a desktop or a host: one fixed screen, and
// actions that reach nothing (the recording screen still reads a phase). Header only: the picture tool and
// the benchmarks use it; both link the overlay library.
#include <optional>
#include <string>
#include <vector>

#include "Overlay/OverlayActions.h"
#include "Overlay/PanelScreens.h"

namespace pill::test {

// One 1920 x 1080 screen whose lowest 30 points are a dock.
class OneScreen final : public PanelScreens {
public:
    std::vector<PanelScreen> screens() const override {
        return {PanelScreen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1050}, 0}};
    }
};

class QuietActions final : public OverlayActions {
public:
    Observable<MarletPhase> phaseValue{MarletPhase::recording(false)};
    Observable<MarletPhase>& phase() override { return phaseValue; }
    void startRecordingTapped(const std::string&) override {}
    void dismissOverlayPrompt(const std::string&) override {}
    void openMainAppTapped() override {}
    void disablePromptForApp(const std::string&) override {}
    void resetDisabledPromptApps() override {}
    void pauseRecording(const std::string&) override {}
    void resumeRecording(const std::string&) override {}
    void stopRecordingTapped(const std::string&) override {}
    void emitMarletResultView(const std::optional<std::string>&) override {}
    void viewErrorTapped() override {}
};

}  // namespace pill::test
