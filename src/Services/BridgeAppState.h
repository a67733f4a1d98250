#pragma once
// The helper's judgement between the host link, the microphone-usage monitor and the overlay: what the
// host is doing (its recording phase, which only the host reports), whether a prompt may show and for
// which application, and what each overlay button sends to the host.
//
// Three concerns, three source files: the phase and the overlay decision (BridgeAppState.cpp), the
// microphone users and the choice of the triggering application (BridgeAppStateMicUsers.cpp), and the
// widget actions with their commands, deep links and telemetry (BridgeAppStateActions.cpp).
//
// Thread contract: every method runs on the main loop's thread. Work that the host link finishes later
// (a send whose outcome matters, the status request) comes back as a job posted to the main loop, and
// every such job, like every timer, holds this object weakly: once it is gone they do nothing. Nothing
// here waits for the link. Create it with create(); it must be owned by a shared_ptr.
//
// Log lines go to `print` (standard output in the helper) without their "[MacHelper] " prefix.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ApplicationActivator.h"
#include "Platform/MainLoop.h"
#include "Platform/Observable.h"
#include "Platform/RunningApplications.h"
#include "Platform/UrlOpener.h"
#include "Services/DisabledAppsPreferencesStore.h"
#include "Services/HostLink/BridgeLink.h"
#include "Services/MarletPhase.h"
#include "Services/MarletStatus.h"
#include "Services/MicUser.h"
#include "Services/OverlayNotificationPreferences.h"
#include "Services/OverlayStateStore.h"

namespace pill {

class BridgeAppState : public std::enable_shared_from_this<BridgeAppState> {
public:
    struct Dependencies {
        // The main thread's loop: posted jobs, the processing time-out and the monotonic clock of the
        // duplicate-click guard.
        MainLoop& mainLoop;
        DisabledAppsPreferencesStore& disabledApps;
        UrlOpener& urlOpener;
        ApplicationActivator& activator;
        // The running copies of the host application, first the one to activate; empty when none runs.
        std::function<std::vector<RunningApplication>()> hostApplications;
        // The host's application id, as failure lines name it.
        std::string hostApplicationId;
        std::function<void(std::string_view)> print;
    };

    static constexpr int64_t kStatusRequestTimeoutMs = 2500;
    static constexpr int64_t kProcessingTimeoutMs = 120'000;
    static constexpr int64_t kDuplicateClickGuardMs = 600;
    static constexpr const char* kStartRecordingDeepLink = "ravlo://recording?command=start-recording&source=overlay";
    static constexpr const char* kResultDeepLink = "ravlo://";

    static std::shared_ptr<BridgeAppState> create(Dependencies dependencies);
    BridgeAppState(const BridgeAppState&) = delete;
    BridgeAppState& operator=(const BridgeAppState&) = delete;

    // The host's phase and session id, published at every assignment.
    Observable<MarletPhase> phase{MarletPhase::idle()};
    Observable<std::string> sessionId{std::string()};

    // Start-up. The store is not owned; it must outlive this object or be handed over again as null.
    // The caller runs refreshOverlayVisibility() afterwards.
    void configure(std::shared_ptr<BridgeLink> bridgeClient, OverlayStateStore* overlayStateStore,
                   const OverlayNotificationPreferences& notificationPreferences,
                   std::function<bool()> canPresentPromptOverlay);
    void applyNotificationPreferences(const OverlayNotificationPreferences& preferences);

    // The host's events and its focus.
    void handleBridgeEvent(const std::string& name, const nlohmann::json& payload);
    void handleElectronFocusChanged(bool isFocused);

    // Decides what the overlay shows and writes it to the overlay state store.
    void refreshOverlayVisibility();

    // The monitor's report: every application now using the microphone, and those that are new.
    void handleMicUsersChanged(const MicUserSet& current, const MicUserSet& added);

    // The overlay's actions.
    void startRecordingTapped(const std::string& trigger);
    void dismissOverlayPrompt(const std::string& reason);
    void openMainAppTapped();
    void disablePromptForApp(const std::string& displayName);
    void pauseRecording(const std::string& trigger);
    void resumeRecording(const std::string& trigger);
    void stopRecordingTapped(const std::string& trigger);
    void emitMarletResultView(const std::optional<std::string>& transactionId);
    void viewErrorTapped();
    void resetDisabledPromptApps();

    // Read-only views of the state, for the overlay and for tests.
    bool isMicInUse() const { return isMicInUse_; }
    bool isElectronFocused() const { return isElectronFocused_; }
    bool hasPendingStartCommand() const { return hasPendingStartCommand_; }
    int64_t pendingStartCommandCount() const { return pendingStartCommandCount_; }
    const std::optional<std::string>& triggeringAppName() const { return triggeringAppName_; }
    const std::set<std::string>& dismissedApps() const { return dismissedApps_; }
    const MicUserSet& micUsers() const { return micUsers_; }
    bool hasProcessingTimer() const { return static_cast<bool>(processingTimer_); }

    // "processed", "error", "hidden", "prompt", "recording" or "processing".
    static std::string presentationKind(const OverlayPresentation& presentation);
    // Trimmed and lower-cased; nothing for an absent or blank name.
    static std::optional<std::string> normalizedPromptAppName(const std::optional<std::string>& name);

private:
    struct MarletStatusSnapshot {
        MarletStatus status = MarletStatus::ready;
        std::string sessionId;
        bool hasPendingStartCommand = false;
        int64_t pendingStartCommandCount = 0;
    };
    // The duplicate-click guard's stamp: monotonic milliseconds, nothing for "never".
    using ClickStamp = std::optional<int64_t>;

    explicit BridgeAppState(Dependencies dependencies);

    // The phase and the decision.
    void setTerminalPhase(const MarletPhase& terminal);
    void applyStatusEvent(MarletStatus status);
    static MarletPhase phaseFromStatus(MarletStatus status);
    void fetchMarletStatus(std::function<void(BridgeAppState&, std::optional<MarletStatusSnapshot>)> done);
    void applyStatusReply(const std::optional<MarletStatusSnapshot>& snapshot);
    bool isElectronHostAppRunning() const;
    bool isPromptDismissedForCurrentApp() const;
    bool promptAllowed();
    void logPresentationChangeIfNeeded(const OverlayPresentation& next, const std::string& previousKind);
    void manageProcessingTimeout();

    // The microphone users.
    std::optional<MicUser> arrivingTrigger(const MicUserSet& added) const;
    std::optional<MicUser> fallbackTrigger(const MicUserSet& current) const;
    std::vector<MicUser> sortedById(const MicUserSet& users) const;

    // The actions' helpers.
    bool acceptClick(ClickStamp& stamp);
    nlohmann::json widgetCommandPayload(const std::string& trigger,
                                        const std::optional<std::string>& meetingApp) const;
    void sendControlCommand(const std::string& action, ClickStamp& stamp, const std::string& event,
                            const std::string& trigger, const std::optional<std::string>& meetingApp);
    void stopRecording(const std::string& trigger, const std::optional<std::string>& meetingApp);
    void startFallback(const std::string& reason, const std::string& trigger);
    void openStartRecordingDeepLink();
    void openMarletResultDeepLink(const std::optional<std::string>& transactionId);
    void activateElectronHostAppIfBackground();
    void logWidgetTelemetry(const std::string& name, nlohmann::json properties = nlohmann::json::object());
    std::string meetingApp() const { return triggeringAppName_.value_or(""); }
    void hideOverlay(const std::string& source);

    // Runs `job` later on the main loop while this object exists.
    void post(std::function<void(BridgeAppState&)> job);
    // Sends an event when a link exists; `after` runs on the main loop once it was handed over (or at
    // once, in a job of its own, without a link), with whether it went out.
    void sendEventThen(const std::string& name, nlohmann::json payload, std::function<void(BridgeAppState&, bool)> after);
    void print(const std::string& line) const { deps_.print(line); }

    Dependencies deps_;
    std::shared_ptr<BridgeLink> bridgeClient_;
    OverlayStateStore* overlayStateStore_ = nullptr;
    bool hasPendingStartCommand_ = false;
    int64_t pendingStartCommandCount_ = 0;
    bool isElectronFocused_ = false;
    bool isMicInUse_ = false;
    std::set<std::string> dismissedApps_;
    MicUserSet micUsers_;
    MainLoopTimer processingTimer_;
    ClickStamp lastStartSentAt_;
    ClickStamp lastPauseToggleSentAt_;
    ClickStamp lastStopSentAt_;
    OverlayNotificationPreferences notificationPreferences_;
    std::function<bool()> canPresentPromptOverlay_;
    std::optional<std::string> triggeringAppName_;
};

}  // namespace pill
