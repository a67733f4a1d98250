#pragma once
// The composition root of the helper: builds every long-lived service, reads the command line, makes the
// process the single running helper that starts at login, picks the host link's transport, opens the
// local store and the recorder, wires every callback to the queue it must run on, answers the host's
// requests and shuts everything down in order.
//
// Thread contract: every method runs on the main loop's thread, except the request router and
// handleSessionRequest(), which run on the link queue (session requests go straight to the recorder, whose
// replies come from its own queue), and permission.systemAudio, which a worker answers. Callbacks from other
// threads are moved to the main loop before they touch main-thread state; they hold the delegate weakly,
// and the request router reaches it through a pointer that the destructor clears, so that no other thread
// ever holds the last reference: the delegate always ends on the main thread.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AudioProcessSource.h"
#include "Platform/Clock.h"
#include "Platform/ConcurrentQueue.h"
#include "Platform/LoginItem.h"
#include "Platform/MainLoop.h"
#include "Platform/RunningApplications.h"
#include "Platform/SingleInstance.h"
#include "Platform/UniqueFd.h"
#include "Platform/UserDefaults.h"
#include "Platform/UserDirectories.h"
#include "Platform/WakeMonitor.h"
#include "PendingReplies.h"
#include "Services/Audio/AudioCaptures.h"
#include "Services/HostLink/BridgeConfig.h"
#include "Services/HostLink/BridgeRequestReply.h"
#include "Services/HostLink/NativeBridgeClient.h"
#include "Services/MacMicrophoneUsageMonitor.h"
#include "Services/OwnerProcessMonitor.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "Services/OverlayNotificationPreferencesStore.h"
#include "Services/OverlayPanelControl.h"
#include "Services/OverlayShortcutPreferencesStore.h"
#include "Services/OverlayStateStore.h"
#include "Services/Recording/ChunkWriter.h"
#include "Services/Recording/LocalStoreDatabase.h"
#include "Services/Recording/SessionRecorder.h"
// The recording-phase state and the desktop it reaches.
#include "Platform/ApplicationActivator.h"
#include "Platform/ProcessExecutables.h"
#include "Platform/RunningApplications.h"
#include "Platform/UrlOpener.h"
#include "Services/BridgeAppState.h"
#include "Services/DisabledAppsPreferencesStore.h"
#include "Services/PendrikHostApp.h"

namespace pill {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    // What the delegate needs of the process and the platform; forProcess() gives the real ones, tests
    // give their own.
    struct Environment {
        std::vector<std::string> arguments;  // the program path first
        std::function<std::optional<std::string>(const std::string&)> environmentValue;
        UserDirectories directories;
        UserDefaults* defaults = nullptr;
        Clock* clock = nullptr;
        MainLoop* mainLoop = nullptr;
        // Asks the application to terminate: applicationWillTerminate() then exit. Returns at once; callable
        // from any thread (the host link calls it from its own).
        std::function<void()> terminate;
        std::function<LoginItem::Result()> registerLoginItem;
        std::function<LoginItem::Result()> unregisterLoginItem;
        // Asks a running helper to end; its pid and whether that worked, or nothing when none runs.
        std::function<std::optional<SingleInstance::Terminated>()> terminateOtherInstance;
        // The standard input and output the process started with, kept by main() before any output
        // (standard input/output transport only).
        int stdioInputFd = -1;
        int stdioOutputFd = -1;
        std::shared_ptr<AudioCaptureFactory> captures;
        std::shared_ptr<RecorderAccess> access;  // empty: this platform's permissions
        SessionRecorder::VadFactory makeVad;  // empty: the model beside the binary
        std::function<std::string()> systemAudioPermission;  // "authorized" or "unsupported"
        // Where work that may block for long runs off the main thread and the recorder's queue (empty: the
        // process's shared pool).
        ConcurrentQueue* background = nullptr;
        bool watchWake = true;
        // The desktop as the recording-phase state reaches it (empty: this platform's own).
        std::shared_ptr<const RunningApplications> runningApplications;
        std::function<std::vector<ProcessExecutable>()> processExecutables;
        std::shared_ptr<UrlOpener> urlOpener;
        std::shared_ptr<ApplicationActivator> activator;
        // Creates the overlay panel at start-up (empty: no display, so no overlay; all else works).
        OverlayPanelFactory makeOverlayController;
        // Lines for standard output and standard error; each gets "[MacHelper] " and a line end.
        std::function<void(std::string_view)> printOut;
        std::function<void(std::string_view)> printErr;
        // Where the link's own lines go (empty: its default streams).
        BridgeLogSink bridgeLog;
        // What the microphone-usage monitor watches: the audio server's record streams and the running
        // applications they belong to (empty: nobody uses the microphone).
        std::shared_ptr<AudioProcessSource> audioProcesses;
        std::shared_ptr<const RunningApplications> micApplications;

        static Environment forProcess(std::vector<std::string> arguments, MainLoop& mainLoop,
                                      std::function<void()> terminate, int stdioInputFd, int stdioOutputFd);
    };

    explicit AppDelegate(Environment environment);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // SIGTERM (or a hangup or interrupt, handled alike), read on the main loop: finish the session (at most
    // 2 s), then terminate. The log line names the signal.
    void handleTerminationSignal(int signalNumber = SIGTERM);
    // URLs handed to the helper (its own "plovin-pill" scheme toggles the overlay).
    void openURLs(const std::vector<std::string>& urls);
    // The helper was brought to the front: decide the overlay again, except right after a URL of its own
    // scheme. Nothing calls it on Linux so far: a background helper whose only window never takes the
    // focus gets no activation from the desktop (a URL arrives through the instance socket instead).
    void applicationDidBecomeActive();
    // The X server went away under the toolkit: from now on the helper works as one started without a
    // display. No overlay panel is made any more and the one there is let go of; the toolkit is never
    // called again.
    void displayLost();

    // A report of the microphone-usage monitor, on the main loop, in arrival order.
    void handleMicUsersChanged(const MicUserSet& current, const MicUserSet& added);

    // A host event, on the main loop, in arrival order.
    void handleBridgeEvent(const std::string& name, const nlohmann::json& payload);

    // BridgeAppState's prompt query: whether the host is still installed. When it is gone the helper
    // removes its login item and ends, once; from then on the answer is always no.
    bool validatePendrikHostAppBeforePrompt();

    // The request router's two halves.
    void handleSessionRequest(const std::string& name, const nlohmann::json& payload,
                              NativeBridgeClient::ReplyFunction respond);
    BridgeRequestReply handleElectronRequest(const std::string& name, const nlohmann::json& payload);

    // Command-line and path helpers, exposed for tests.
    BridgeConfig parseBridgeArgs() const;
    std::string parseLocalStorePath() const;
    bool isRunningUnitTests() const;

    // The recording-phase state and what it decides.
    BridgeAppState& appState() { return *appState_; }
    OverlayPanelControl* overlayController() { return overlayController_.get(); }
    OverlayStateStore& overlayStateStore() { return overlayStateStore_; }

    // Present after launch (the recorder only when the local store opened).
    NativeBridgeClient* bridgeClient() const { return bridgeClient_.get(); }
    std::shared_ptr<SessionRecorder> sessionRecorder() const { return sessionRecorder_; }
    OverlayNotificationPreferencesStore& notificationPreferencesStore() { return notificationPreferencesStore_; }
    MacMicrophoneUsageMonitor* micMonitor() const { return micMonitor_.get(); }
    OwnerProcessMonitor* ownerMonitor() const { return ownerMonitor_.get(); }

    static constexpr double kStopTimeoutSeconds = 2.0;
    static constexpr int64_t kLinkDrainMs = 500;
    // How long the exit waits for the recorder's queue once the session was finished (or given up on).
    static constexpr int64_t kRecorderExitWaitMs = 500;
    // How long the start waits for a local store that another helper holds: as long as that helper could
    // still be ending (its session finished, the link drained, its recorder let go).
    static constexpr int64_t kStoreLockWaitMs =
            static_cast<int64_t>(kStopTimeoutSeconds * 1000) + kLinkDrainMs + kRecorderExitWaitMs;

private:
    void registerForLaunchAtLoginIfNeeded();
    void terminateOtherHelperInstances();
    void setUpRecording(const std::string& localStorePath);
    // The lock that makes this helper its store's one writer, waited for kStoreLockWaitMs; empty, with
    // errno EWOULDBLOCK when another helper still holds it, or telling why it cannot be taken.
    UniqueFd lockStore(const std::filesystem::path& lockFile) const;
    void installBridgeCallbacks();
    void beginTermination();  // sets terminated_ under the request router's lock
    // A request that is not a session request, on the main thread; the reply may come later from a worker.
    void routeElectronRequest(const std::string& name, const nlohmann::json& payload,
                              NativeBridgeClient::ReplyFunction reply);
    static BridgeRequestReply systemAudioPermissionReply(const std::function<std::string()>& status,
                                                         const std::function<void(std::string_view)>& printOut);
    void startMicMonitor();
    void startOwnerMonitor();
    void printOut(const std::string& line) const;
    void printErr(const std::string& line) const;
    void configureAppState();
    void handleMissingPendrikApp();
    void removeFromLoginItemsIfRegistered();

    Environment env_;
    PendrikHostApp hostApp_;
    DisabledAppsPreferencesStore disabledAppsStore_;
    OverlayStateStore overlayStateStore_;
    OverlayNotificationPreferencesStore notificationPreferencesStore_;
    OverlayShortcutPreferencesStore shortcutPreferencesStore_;
    OverlayLayoutPreferencesStore layoutPreferencesStore_;
    // After the stores it points at, so that it goes first.
    std::shared_ptr<BridgeAppState> appState_;
    // The overlay panel, when there is a display; released at termination.
    std::unique_ptr<OverlayPanelControl> overlayController_;
    bool hasInitiatedMissingHostCleanup_ = false;

    // Held while the store is this helper's (before the store, so that it goes after it).
    UniqueFd storeLock_;
    std::unique_ptr<LocalStoreDatabase> localStore_;
    std::unique_ptr<ChunkWriter> chunkWriter_;
    std::shared_ptr<SessionRecorder> sessionRecorder_;
    std::unique_ptr<WakeMonitor> wakeMonitor_;
    std::shared_ptr<NativeBridgeClient> bridgeClient_;
    std::unique_ptr<MacMicrophoneUsageMonitor> micMonitor_;
    std::unique_ptr<OwnerProcessMonitor> ownerMonitor_;
    bool ownerMissingHandled_ = false;
    bool didHandleURLThisActivation_ = false;
    // Termination has begun (SIGTERM or the terminate request): set on the main thread under the router's
    // lock, read by the request router on the link queue. From then on every request is answered
    // HELPER_SHUTTING_DOWN.
    std::atomic<bool> terminated_{false};
    bool willTerminateRan_ = false;  // main thread
    // Requests taken in and not answered yet; termination answers them.
    std::shared_ptr<PendingReplies> pendingReplies_ = PendingReplies::create();
    // What the request router reaches the delegate through. The router holds the lock for the length of
    // one call and never owns the delegate: the destructor clears the pointer under the same lock, so the
    // delegate always ends where its owner lets it go (the main thread), never on the link's thread.
    struct RouterTarget {
        std::mutex mutex;
        AppDelegate* delegate = nullptr;
    };
    std::shared_ptr<RouterTarget> routerTarget_ = std::make_shared<RouterTarget>();
};

}  // namespace pill
