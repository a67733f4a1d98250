#include "AppDelegate.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>

#include "Platform/ProcRunningApplications.h"
#include "Platform/PulseAudioProcessSource.h"
#include "Services/HelperLog.h"
#include "Services/HostApplication.h"
#include "Services/LaunchOptions.h"
#include "Services/LogText.h"
#include "Services/Recording/NoiseCancellation.h"
#include "Services/RequestPayload.h"
#include "Platform/JsonFileUserDefaults.h"
#include "Platform/X11ApplicationActivator.h"
#include "Platform/XdgUrlOpener.h"
#include "Services/HostLink/NativeBridgeLink.h"
#include "Services/Audio/PulseCaptureFactory.h"
#include "Services/Audio/SystemAudioPermission.h"
#include "Platform/ConcurrentQueue.h"
#include "Platform/FileLock.h"
#include "Platform/PrivateFiles.h"
#include "Platform/Semaphore.h"

namespace pill {

namespace fs = std::filesystem;

namespace {
const char* const kShuttingDownCode = "HELPER_SHUTTING_DOWN";
const char* const kShuttingDownMessage = "helper is shutting down";
const char* const kDatabaseFile = "pendrik.db";
const char* const kChunkFolder = "audio-chunks";
// Beside the database: held by the helper that writes to the store.
const char* const kStoreLockFile = "pendrik.db.helper.lock";
const char* const kUrlScheme = "plovin-pill";

BridgeRequestReply shuttingDown() { return BridgeRequestReply::error(kShuttingDownCode, kShuttingDownMessage); }

// Never destroyed, nor what it keeps: work still running on another thread at exit may use it.
void keepForever(std::shared_ptr<void> object) {
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard<std::mutex> g(*mutex);
    kept->push_back(std::move(object));
}

// Stands in when no audio server view is given: nobody uses the microphone.
class NoAudioProcesses final : public AudioProcessSource {
public:
    std::vector<AudioProcessObject> processObjects() override { return {}; }
};

class NoRunningApplications final : public RunningApplications {
public:
    std::optional<RunningApplication> withProcessIdentifier(int) const override { return std::nullopt; }
    std::vector<RunningApplication> withBundleIdentifier(const std::string&) const override { return {}; }
};

std::string signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "signal " + std::to_string(signalNumber);
    }
}

std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    return url.substr(0, colon);
}

// Whether the text can go to the host: the link writes strings strictly, and refuses any that is not UTF-8.
bool isUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}
}  // namespace

AppDelegate::Environment AppDelegate::Environment::forProcess(std::vector<std::string> arguments, MainLoop& mainLoop,
                                                              std::function<void()> terminate, int stdioInputFd,
                                                              int stdioOutputFd) {
    Environment env;
    env.arguments = std::move(arguments);
    env.environmentValue = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    env.directories = UserDirectories::fromEnvironment();
    env.defaults = &UserDefaults::standard();
    env.clock = &Clock::system();
    env.mainLoop = &mainLoop;
    env.terminate = std::move(terminate);
    auto loginItem = std::make_shared<LoginItem>(LoginItem::forCurrentProcess());
    env.registerLoginItem = [loginItem] { return loginItem->registerItem(); };
    env.unregisterLoginItem = [loginItem] { return loginItem->unregisterItem(); };
    // The running helper ends as this one would: it is killed only once its whole shutdown could be over.
    static_assert(SingleInstance::kHandOverGraceMs >=
                  kStopTimeoutSeconds * 1000 + kLinkDrainMs + kRecorderExitWaitMs + 500);
    env.terminateOtherInstance = [] { return SingleInstance().terminateRunning(); };
    env.stdioInputFd = stdioInputFd;
    env.stdioOutputFd = stdioOutputFd;
    env.captures = std::make_shared<PulseCaptureFactory>();
    env.systemAudioPermission = [] { return SystemAudioPermission::hostStatus(); };
    env.printOut = [](std::string_view line) { HelperLog::writeStdout(line); };
    env.printErr = [](std::string_view line) { HelperLog::write(line); };
    auto streams = std::make_shared<PulseAudioProcessSource>(std::make_shared<ProcRunningApplications>());
    env.micApplications = streams->applications();
    env.audioProcesses = std::move(streams);
    return env;
}

namespace {

// The desktop layers a test left empty: this platform's own.
AppDelegate::Environment withDesktopDefaults(AppDelegate::Environment env) {
    if (!env.runningApplications) env.runningApplications = std::make_shared<ProcRunningApplications>();
    if (!env.processExecutables) env.processExecutables = [] { return listProcessExecutables(); };
    if (!env.urlOpener) env.urlOpener = std::make_shared<XdgUrlOpener>();
    if (!env.activator) env.activator = std::make_shared<X11ApplicationActivator>(X11ApplicationActivator::forEnvironment());
    return env;
}

}  // namespace

AppDelegate::AppDelegate(Environment environment)
    : env_(withDesktopDefaults(std::move(environment))),
      hostApp_(PendrikHostApp::fromDefaults(*env_.defaults)),
      disabledAppsStore_(*env_.defaults),
      notificationPreferencesStore_(*env_.defaults),
      shortcutPreferencesStore_(*env_.defaults),
      layoutPreferencesStore_(*env_.defaults),
      appState_(BridgeAppState::create(BridgeAppState::Dependencies{
          *env_.mainLoop, disabledAppsStore_, *env_.urlOpener, *env_.activator,
          [host = hostApp_, apps = env_.runningApplications, processes = env_.processExecutables] {
              return host.running(*apps, processes());
          },
          hostApp_.applicationId, env_.printOut})) {}

AppDelegate::~AppDelegate() {
    {
        // Waits for a request router call still running on the link queue; later ones find no delegate.
        std::lock_guard<std::mutex> g(routerTarget_->mutex);
        routerTarget_->delegate = nullptr;
    }
    pendingReplies_->close(shuttingDown());
    // The recorder uses the store and the chunk writer that go with this delegate: let the blocks on its
    // queue finish and take it down here, before they go. A start held up by an audio server that does
    // not answer may run there for several seconds more: the exit waits for it a short while only, then
    // leaves the recorder, the store and the writer to it, never freed.
    if (wakeMonitor_) wakeMonitor_->stop();
    if (sessionRecorder_) {
        if (waitForCompletion(*env_.clock, kRecorderExitWaitMs,
                              [this](std::function<void()> done) { sessionRecorder_->queue().async(std::move(done)); })) {
            sessionRecorder_.reset();
        } else {
            printErr("recorder: still busy at exit after " + secondsText(kRecorderExitWaitMs / 1000.0) +
                     "s; leaving it running");
            keepForever(std::move(sessionRecorder_));
            keepForever(std::move(chunkWriter_));
            keepForever(std::move(localStore_));
            // The store stays this helper's while its recorder may still write to it.
            keepForever(std::make_shared<UniqueFd>(std::move(storeLock_)));
        }
    }
}

void AppDelegate::printOut(const std::string& line) const { env_.printOut(line); }
void AppDelegate::printErr(const std::string& line) const { env_.printErr(line); }

bool AppDelegate::isRunningUnitTests() const {
    return env_.environmentValue("XCTestConfigurationFilePath").has_value() ||
           env_.environmentValue("XCTestBundlePath").has_value();
}

BridgeConfig AppDelegate::parseBridgeArgs() const { return LaunchOptions::parseBridgeArgs(env_.arguments); }

std::string AppDelegate::parseLocalStorePath() const {
    return LaunchOptions::parseLocalStorePath(env_.arguments, env_.directories);
}

void AppDelegate::applicationDidFinishLaunching() {
    if (isRunningUnitTests()) {
        printOut("launched as test host; skipping helper setup");
        return;
    }
    registerForLaunchAtLoginIfNeeded();
    terminateOtherHelperInstances();
    // A background helper has no Dock icon to give up on this desktop; the overlay panel is created now so
    // that the first decision below can show it.
    if (env_.makeOverlayController) {
        overlayController_ = env_.makeOverlayController(*appState_, overlayStateStore_, layoutPreferencesStore_);
    }

    const BridgeConfig bridge = parseBridgeArgs();
    // The SIGTERM handler is installed by main(): SIGTERM (with SIGHUP and SIGINT) is blocked in every
    // thread and read on the main loop through a signal descriptor, which calls handleTerminationSignal().

    NativeBridgeOptions options;
    options.clock = env_.clock;
    options.log = env_.bridgeLog;
    auto terminate = env_.terminate;
    options.onParentLoss = [terminate] { terminate(); };
    if (bridge.isStdio()) {
        printErr("launching with bridge=stdio");
        bridgeClient_ = std::make_shared<NativeBridgeClient>(env_.stdioInputFd, env_.stdioOutputFd, options);
    } else {
        printOut("launching with bridge host=" + bridge.host + " port=" + std::to_string(bridge.port));
        bridgeClient_ = std::make_shared<NativeBridgeClient>(bridge.host, bridge.port, options);
    }

    setUpRecording(parseLocalStorePath());
    installBridgeCallbacks();
    if (sessionRecorder_) {
        // Recorder events go to the host and nowhere else, straight from the recorder's queue.
        std::shared_ptr<NativeBridgeClient> client = bridgeClient_;
        sessionRecorder_->setOnEvent(
            [client](const std::string& name, const nlohmann::json& payload) { client->postEvent(name, payload); });
        // The level events, every 64 ms, come as ready text and go out without a document.
        sessionRecorder_->setOnLevel(
            [client](std::string_view payloadJson) { client->postEventJson("audio.level", payloadJson); });
    }
    bridgeClient_->start();
    // Microphone reports reach the recording-phase state on the main loop; it is configured once the
    // monitor runs, and the owner-process monitor starts last.
    startMicMonitor();
    configureAppState();
    startOwnerMonitor();
}

void AppDelegate::startMicMonitor() {
    MacMicrophoneUsageMonitor::Identity identity;
    identity.ownBundleIdentifier = HostApplication::kHelperId;
    identity.hostBundleIdentifier = HostApplication::bundleIdentifier(*env_.defaults);
    identity.hostApplicationPath = HostApplication::path(*env_.defaults);
    std::shared_ptr<AudioProcessSource> processes = env_.audioProcesses;
    if (!processes) processes = std::make_shared<NoAudioProcesses>();
    std::shared_ptr<const RunningApplications> applications = env_.micApplications;
    if (!applications) applications = std::make_shared<NoRunningApplications>();
    micMonitor_ = std::make_unique<MacMicrophoneUsageMonitor>(std::move(processes), std::move(applications), identity,
                                                              *env_.clock, env_.printOut);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainLoop* mainLoop = env_.mainLoop;
    micMonitor_->onUsersChanged = [weak, mainLoop](const MicUserSet& current, const MicUserSet& added) {
        mainLoop->async([weak, current, added] {
            if (auto self = weak.lock()) self->handleMicUsersChanged(current, added);
        });
    };
    micMonitor_->start();
}

void AppDelegate::startOwnerMonitor() {
    ownerMonitor_ = std::make_unique<OwnerProcessMonitor>(
        OwnerProcessMonitor::defaultPath(env_.environmentValue("TMPDIR")), *env_.clock, env_.printOut);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainLoop* mainLoop = env_.mainLoop;
    auto terminate = env_.terminate;
    // Checks go on every 2 s while the owner stays missing; the helper ends once, through the normal
    // termination (the session is flushed and the link drained), even when the delegate is gone.
    ownerMonitor_->onOwnerMissing = [weak, mainLoop, terminate] {
        mainLoop->async([weak, terminate] {
            if (auto self = weak.lock()) {
                if (self->ownerMissingHandled_ || self->terminated_) return;
                self->ownerMissingHandled_ = true;
                if (self->overlayController_) self->overlayController_->hide();
            }
            terminate();
        });
    };
    ownerMonitor_->start();
}

void AppDelegate::registerForLaunchAtLoginIfNeeded() {
    if (!env_.registerLoginItem) return;
    auto result = env_.registerLoginItem();
    if (result.ok) {
        printOut("launch at login registered");
    } else if (result.code == LoginItem::kAlreadyRegistered) {
        printOut("launch at login already registered");
    } else {
        printOut("failed to register launch at login: " + result.message);
    }
}

void AppDelegate::terminateOtherHelperInstances() {
    if (!env_.terminateOtherInstance) return;
    if (auto other = env_.terminateOtherInstance()) {
        printOut("terminated older instance pid=" + std::to_string(other->pid) + " success=" + boolText(other->success));
    }
}

void AppDelegate::setUpRecording(const std::string& localStorePath) {
    const std::string databasePath = (fs::path(localStorePath) / kDatabaseFile).string();
    const fs::path chunkRoot = fs::path(localStorePath) / kChunkFolder;
    int64_t ended = 0;
    // Every "chunk_ready" event carries its chunk's path, which could not be sent: the host would never
    // hear of the chunks stored there.
    if (!isUtf8(localStorePath)) {
        printErr("local store unavailable at " + databasePath + ": the path is not valid UTF-8");
        return;
    }
    try {
        localStore_ = std::make_unique<LocalStoreDatabase>(databasePath);
        // One helper writes to a store at a time: another one still running there, one this helper could not
        // see to end (another runtime folder, a socket it could not listen at), would have its live session
        // ended as an orphan under it. That one may be ending: it is given the time its end can take.
        storeLock_ = lockStore(fs::path(localStorePath) / kStoreLockFile);
        if (!storeLock_) {
            const int error = errno;
            printErr("local store unavailable at " + databasePath + ": " +
                     (error == EWOULDBLOCK ? std::string("in use by another helper") : std::strerror(error)));
            localStore_.reset();
            return;
        }
        ended = localStore_->finalizeOrphans();
    } catch (const std::exception& error) {
        printErr("local store unavailable at " + databasePath + ": " + error.what());
        localStore_.reset();
        storeLock_.close();
        return;
    }
    printErr("local store opened at " + databasePath + " (ended " + std::to_string(ended) + " orphan sessions)");
    chunkWriter_ = std::make_unique<ChunkWriter>(chunkRoot);
    SessionRecorder::Dependencies deps{
        .database = *localStore_,
        .chunkWriter = *chunkWriter_,
        .makeVad = env_.makeVad,
        .captures = env_.captures,
        .access = env_.access,
        .clock = *env_.clock,
        .defaults = env_.defaults,
        .storeUnprocessedAudio = LaunchOptions::parseStoreUnprocessedAudio(env_.arguments),
        .log = {},
        .background = env_.background,
    };
    sessionRecorder_ = SessionRecorder::create(std::move(deps));
    if (env_.watchWake) {
        std::weak_ptr<SessionRecorder> recorder = sessionRecorder_;
        wakeMonitor_ = std::make_unique<WakeMonitor>(
            [recorder] {
                if (auto r = recorder.lock()) r->handleWake();
            },
            *env_.clock);
        wakeMonitor_->start();
    }
}

UniqueFd AppDelegate::lockStore(const fs::path& lockFile) const {
    UniqueFd fd(PrivateFiles::openFile(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW));
    if (!fd || !lockExclusivelyWithin(fd.get(), *env_.clock, kStoreLockWaitMs)) return {};
    return fd;
}

void AppDelegate::installBridgeCallbacks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainLoop* mainLoop = env_.mainLoop;
    bridgeClient_->onEvent = [weak, mainLoop](const std::string& name, const nlohmann::json& payload) {
        // Host events belong to the recording-phase state on the main thread, one job per event in
        // arrival order.
        mainLoop->async([weak, name, payload] {
            if (auto self = weak.lock()) self->handleBridgeEvent(name, payload);
        });
    };
    {
        std::lock_guard<std::mutex> g(routerTarget_->mutex);
        routerTarget_->delegate = this;
    }
    bridgeClient_->onRequest = [target = routerTarget_, pending = pendingReplies_, weak, mainLoop](
                                   const std::string& name, const nlohmann::json& payload,
                                   NativeBridgeClient::ReplyFunction reply) {
        std::lock_guard<std::mutex> g(target->mutex);
        AppDelegate* self = target->delegate;
        if (!self || self->terminated_.load()) {
            reply(shuttingDown());
            return;
        }
        NativeBridgeClient::ReplyFunction held = pending->hold(std::move(reply));
        if (name.rfind("session.", 0) == 0) {
            self->handleSessionRequest(name, payload, std::move(held));
            return;
        }
        mainLoop->async([weak, name, payload, held] {
            auto delegate = weak.lock();
            if (!delegate || delegate->terminated_.load()) {
                held(shuttingDown());
                return;
            }
            delegate->routeElectronRequest(name, payload, held);
        });
    };
}

void AppDelegate::routeElectronRequest(const std::string& name, const nlohmann::json& payload,
                                       NativeBridgeClient::ReplyFunction reply) {
    if (name == "permission.systemAudio") {
        // Asking the audio server can take up to its connection time-out: never on the main thread. The
        // worker holds copies of what it needs, not the delegate.
        ConcurrentQueue& background = env_.background ? *env_.background : ConcurrentQueue::shared();
        background.async([status = env_.systemAudioPermission, print = env_.printOut, reply] {
            reply(systemAudioPermissionReply(status, print));
        });
        return;
    }
    reply(handleElectronRequest(name, payload));
}

BridgeRequestReply AppDelegate::systemAudioPermissionReply(const std::function<std::string()>& status,
                                                           const std::function<void(std::string_view)>& printOut) {
    const std::string text = status ? status() : "unsupported";
    printOut("<- request permission.systemAudio -> " + text);
    return BridgeRequestReply::ok({{"status", text}});
}

void AppDelegate::handleSessionRequest(const std::string& name, const nlohmann::json& payload,
                                       NativeBridgeClient::ReplyFunction respond) {
    auto recorder = sessionRecorder_;
    if (!recorder) {
        respond(BridgeRequestReply::error("DB_ERROR", "local store is unavailable"));
        return;
    }
    const auto sessionId = RequestPayload::nonEmptyString(payload, "localSessionId");
    auto failureReply = [](const SessionRecorder::Failure& f) { return BridgeRequestReply::error(f.code, f.message); };

    if (name == "session.start") {
        auto workspaceId = RequestPayload::nonEmptyString(payload, "workspaceId");
        auto userOid = RequestPayload::nonEmptyString(payload, "userOid");
        if (!sessionId || !workspaceId || !userOid) {
            respond(BridgeRequestReply::error("INVALID_PAYLOAD", "localSessionId, workspaceId and userOid are required"));
            return;
        }
        // The id names the session's chunk folder: it must be one safe folder name and nothing else.
        if (!RequestPayload::isSafePathComponent(*sessionId)) {
            respond(BridgeRequestReply::error("INVALID_PAYLOAD",
                                              "localSessionId must be a single folder name (not \".\" or \"..\", "
                                              "no \"/\", no control characters, at most 255 bytes)"));
            return;
        }
        SessionRecorder::StartOptions options;
        options.localSessionId = *sessionId;
        options.workspaceId = *workspaceId;
        options.userOid = *userOid;
        options.deviceLabel = RequestPayload::string(payload, "deviceLabel");
        options.systemAudio = RequestPayload::boolean(payload, "systemAudio").value_or(true);
        if (auto startTime = RequestPayload::number(payload, "startTime")) {
            auto ms = RequestPayload::epochMilliseconds(*startTime);
            if (!ms) {
                respond(BridgeRequestReply::error("INVALID_PAYLOAD", "startTime must be a finite number of milliseconds"));
                return;
            }
            options.startTime = *ms;
        } else {
            options.startTime = env_.clock->epochMs();
        }
        const std::string id = options.localSessionId;
        recorder->start(options, [respond, id](SessionRecorder::Result<SessionRecorder::StartResult> result) {
            if (auto* failure = std::get_if<SessionRecorder::Failure>(&result)) {
                HelperLog::write("recorder: start failed " + id + " " + failure->code + ": " + failure->message);
                respond(BridgeRequestReply::error(failure->code, failure->message));
                return;
            }
            const auto& r = std::get<SessionRecorder::StartResult>(result);
            respond(BridgeRequestReply::ok({{"systemAudio", r.systemAudio},
                                            {"systemAudioPermission", r.systemAudioPermission},
                                            {"voiceProcessing", r.voiceProcessing},
                                            {"startTime", r.startTime}}));
        });
        return;
    }
    if (name == "session.pause" || name == "session.resume") {
        if (!sessionId) {
            respond(BridgeRequestReply::error("INVALID_PAYLOAD", "localSessionId is required"));
            return;
        }
        if (name == "session.pause") {
            recorder->pause(*sessionId, [respond, failureReply](SessionRecorder::Result<bool> result) {
                if (auto* failure = std::get_if<SessionRecorder::Failure>(&result)) return respond(failureReply(*failure));
                respond(BridgeRequestReply::ok({{"chunkFlushed", std::get<bool>(result)}}));
            });
        } else {
            recorder->resume(*sessionId, [respond, failureReply](SessionRecorder::Result<SessionRecorder::Nothing> result) {
                if (auto* failure = std::get_if<SessionRecorder::Failure>(&result)) return respond(failureReply(*failure));
                respond(BridgeRequestReply::ok());
            });
        }
        return;
    }
    if (name == "session.stop") {
        recorder->stop(sessionId, [respond, failureReply](SessionRecorder::Result<SessionRecorder::StopResult> result) {
            if (auto* failure = std::get_if<SessionRecorder::Failure>(&result)) return respond(failureReply(*failure));
            const auto& r = std::get<SessionRecorder::StopResult>(result);
            respond(BridgeRequestReply::ok({{"chunkCount", r.chunkCount}, {"durationMs", r.durationMs}}));
        });
        return;
    }
    if (name == "session.status") {
        recorder->status([respond](SessionRecorder::Status s) {
            nlohmann::json payload = {{"localSessionId", nullptr},
                                      {"state", SessionRecorder::text(s.state)},
                                      {"chunkCount", s.chunkCount},
                                      {"durationMs", s.durationMs}};
            if (s.localSessionId) payload["localSessionId"] = *s.localSessionId;
            respond(BridgeRequestReply::ok(payload));
        });
        return;
    }
    respond(BridgeRequestReply::error("REQUEST_UNHANDLED", "No handler for request: " + name));
}

BridgeRequestReply AppDelegate::handleElectronRequest(const std::string& name, const nlohmann::json& payload) {
    if (name == "overlay.notificationPrefs.get") {
        auto reply = notificationPreferencesStore_.current().asDictionary();
        printOut("<- request " + name + " -> " + reply.dump());
        return BridgeRequestReply::ok(reply);
    }
    if (name == "overlay.notificationPrefs.update") {
        auto reply = notificationPreferencesStore_.update(payload).asDictionary();
        printOut("<- request " + name + " payload=" + logValue(payload.dump()) + " -> " + reply.dump());
        return BridgeRequestReply::ok(reply);
    }
    if (name == "overlay.shortcut.get") {
        auto reply = shortcutPreferencesStore_.current().asDictionary();
        printOut("<- request " + name + " -> " + reply.dump());
        return BridgeRequestReply::ok(reply);
    }
    if (name == "permission.systemAudio") return systemAudioPermissionReply(env_.systemAudioPermission, env_.printOut);
    if (name == "recording.noiseSuppression.get") {
        return BridgeRequestReply::ok({{"level", std::string(NoiseCancellation::saved(*env_.defaults).rawValue())}});
    }
    if (name == "recording.noiseSuppression.update") {
        auto raw = RequestPayload::string(payload, "level");
        auto level = raw ? NoiseCancellation::fromRawValue(*raw) : std::nullopt;
        if (!level) return BridgeRequestReply::error("INVALID_PAYLOAD", "level must be one of none, medium, high");
        NoiseCancellation::save(*level, *env_.defaults);
        printOut("<- request " + name + " -> level=" + std::string(level->rawValue()));
        return BridgeRequestReply::ok({{"level", std::string(level->rawValue())}});
    }
    printOut("<- request " + logValue(name) + " unhandled");
    return BridgeRequestReply::error("REQUEST_UNHANDLED", "No handler for request: " + name);
}

void AppDelegate::handleBridgeEvent(const std::string& name, const nlohmann::json& payload) {
    appState_->handleBridgeEvent(name, payload);
}

void AppDelegate::beginTermination() {
    // Under the router's lock: a request that found the flag clear has handed its work to the recorder
    // before the recorder is stopped, so the stop ends any session it opens.
    std::lock_guard<std::mutex> g(routerTarget_->mutex);
    terminated_.store(true);
}

void AppDelegate::handleTerminationSignal(int signalNumber) {
    // From here on every request is answered HELPER_SHUTTING_DOWN: none may open a session the
    // termination would only end again.
    beginTermination();
    printOut(signalName(signalNumber) + " received; flushing recording before exit");
    if (sessionRecorder_) sessionRecorder_->stopSync(kStopTimeoutSeconds);
    env_.terminate();
}

void AppDelegate::applicationWillTerminate() {
    if (willTerminateRan_) return;
    willTerminateRan_ = true;
    beginTermination();
    if (sessionRecorder_) sessionRecorder_->stopSync(kStopTimeoutSeconds);
    if (wakeMonitor_) wakeMonitor_->stop();
    // Whatever the recorder has not answered by now, and every request still waiting for the main thread
    // (whose loop ends after this), is answered before the link drains.
    pendingReplies_->close(shuttingDown());
    if (bridgeClient_) {
        // The recorder's last "chunk_ready" and "session.ended" are on their way: let them out first.
        bridgeClient_->drain(kLinkDrainMs);
        // Bounded too: a host that has stopped reading cannot hold the helper here.
        bridgeClient_->shutDown();
    }
    if (micMonitor_) micMonitor_->stop();
    if (ownerMonitor_) ownerMonitor_->stop();
    if (overlayController_) overlayController_->hide();
    overlayController_.reset();
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        if (schemeOf(url) != kUrlScheme) continue;
        didHandleURLThisActivation_ = true;
        // One toggle per call, however many URLs match; the rest of the URL is not read.
        if (overlayController_) overlayController_->toggle();
        return;
    }
}

void AppDelegate::displayLost() {
    env_.makeOverlayController = nullptr;
    // The panel lets go of the core's state without touching the toolkit (its windows stay as they are).
    overlayController_.reset();
}

void AppDelegate::applicationDidBecomeActive() {
    if (didHandleURLThisActivation_) {
        didHandleURLThisActivation_ = false;
        return;
    }
    appState_->refreshOverlayVisibility();
}

// MARK: the recording-phase state

void AppDelegate::configureAppState() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainLoop* mainLoop = env_.mainLoop;
    // Changes may come from any thread; the state takes them on the main loop.
    notificationPreferencesStore_.onChange = [weak, mainLoop](const OverlayNotificationPreferences& preferences) {
        mainLoop->async([weak, preferences] {
            if (auto self = weak.lock()) self->appState_->applyNotificationPreferences(preferences);
        });
    };
    appState_->configure(std::make_shared<NativeBridgeLink>(bridgeClient_), &overlayStateStore_,
                         notificationPreferencesStore_.current(), [weak] {
                             auto self = weak.lock();
                             return self && self->validatePendrikHostAppBeforePrompt();
                         });
    appState_->refreshOverlayVisibility();
}

void AppDelegate::handleMicUsersChanged(const MicUserSet& current, const MicUserSet& added) {
    appState_->handleMicUsersChanged(current, added);
}

// The host's folder is looked at only when a prompt is about to be offered, never at start-up: a helper
// whose host was uninstalled stops offering to record and stops starting at login.
bool AppDelegate::validatePendrikHostAppBeforePrompt() {
    if (hasInitiatedMissingHostCleanup_) return false;
    if (hostApp_.isInstalled()) return true;
    handleMissingPendrikApp();
    return false;
}

void AppDelegate::handleMissingPendrikApp() {
    if (hasInitiatedMissingHostCleanup_) return;
    hasInitiatedMissingHostCleanup_ = true;
    printOut("Pendrik app missing at " + hostApp_.applicationPath + "; removing login item and terminating helper");
    removeFromLoginItemsIfRegistered();
    if (overlayController_) overlayController_->hide();
    env_.terminate();
}

void AppDelegate::removeFromLoginItemsIfRegistered() {
    if (!env_.unregisterLoginItem) return;
    auto result = env_.unregisterLoginItem();
    if (result.ok) {
        printOut("launch at login unregistered");
    } else {
        printOut("failed to unregister launch at login: " + result.message);
    }
}

}  // namespace pill
