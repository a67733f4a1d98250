#pragma once
// What the overlay's buttons can reach and read of the application core: the host's phase and the widget
// actions of BridgeAppState, behind a small interface so that the root view is tested against a recorder
// of the calls. forBridgeAppState() is the real one; it forwards each call unchanged. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "Platform/Observable.h"
#include "Services/MarletPhase.h"

namespace pill {

class BridgeAppState;

class OverlayActions {
public:
    virtual ~OverlayActions() = default;

    virtual Observable<MarletPhase>& phase() = 0;

    virtual void startRecordingTapped(const std::string& trigger) = 0;
    virtual void dismissOverlayPrompt(const std::string& reason) = 0;
    virtual void openMainAppTapped() = 0;
    virtual void disablePromptForApp(const std::string& displayName) = 0;
    virtual void resetDisabledPromptApps() = 0;
    virtual void pauseRecording(const std::string& trigger) = 0;
    virtual void resumeRecording(const std::string& trigger) = 0;
    virtual void stopRecordingTapped(const std::string& trigger) = 0;
    virtual void emitMarletResultView(const std::optional<std::string>& transactionId) = 0;
    virtual void viewErrorTapped() = 0;

    // The state outlives the returned object.
    static std::unique_ptr<OverlayActions> forBridgeAppState(BridgeAppState& appState);
};

}  // namespace pill
