/*
 * Implements OverlayActions on top of BridgeAppState: a private adapter holds a reference to the
 * state and passes each virtual call to the member of the same name, so callers depend on the
 * interface alone.
 */
#include "Overlay/OverlayActions.h"

#include "Services/BridgeAppState.h"

namespace pill {

namespace {

class BridgeAppStateActions final : public OverlayActions {
public:
    explicit BridgeAppStateActions(BridgeAppState& state) : state_(state) {}

    // Hands out the state's own observable, not a copy, so subscribers follow the real phase and
    // get() reads its present value.
    Observable<MarletPhase>& phase() override { return state_.phase; }
    void startRecordingTapped(const std::string& trigger) override { state_.startRecordingTapped(trigger); }
    void dismissOverlayPrompt(const std::string& reason) override { state_.dismissOverlayPrompt(reason); }
    void openMainAppTapped() override { state_.openMainAppTapped(); }
    void disablePromptForApp(const std::string& displayName) override { state_.disablePromptForApp(displayName); }
    void resetDisabledPromptApps() override { state_.resetDisabledPromptApps(); }
    void pauseRecording(const std::string& trigger) override { state_.pauseRecording(trigger); }
    void resumeRecording(const std::string& trigger) override { state_.resumeRecording(trigger); }
    void stopRecordingTapped(const std::string& trigger) override { state_.stopRecordingTapped(trigger); }
    void emitMarletResultView(const std::optional<std::string>& transactionId) override {
        state_.emitMarletResultView(transactionId);
    }
    void viewErrorTapped() override { state_.viewErrorTapped(); }

private:
    // Held by reference: the adapter neither owns nor copies the state, and destroying the adapter
    // leaves the state untouched.
    BridgeAppState& state_;
};

}  // namespace

std::unique_ptr<OverlayActions> OverlayActions::forBridgeAppState(BridgeAppState& appState) {
    return std::make_unique<BridgeAppStateActions>(appState);
}

}  // namespace pill
