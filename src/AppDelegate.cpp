#include "AppDelegate.h"

#include <cstdlib>
#include <filesystem>

#include "Services/HelperLog.h"
#include "Services/LaunchOptions.h"
#include "Services/LogText.h"
#include "Services/Recording/NoiseCancellation.h"
#include "Services/RequestPayload.h"
#include "Platform/JsonFileUserDefaults.h"
#include "Services/Audio/PulseCaptureFactory.h"
#include "Services/Audio/SystemAudioPermission.h"

namespace pill {

namespace fs = std::filesystem;

namespace {
const char* const kShuttingDownCode = "HELPER_SHUTTING_DOWN";
const char* const kShuttingDownMessage = "helper is shutting down";
const char* const kDatabaseFile = "pendrik.db";
const char* const kChunkFolder = "audio-chunks";
const char* const kUrlScheme = "plovin-pill";

std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    return url.substr(0, colon);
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
    static_assert(SingleInstance::kHandOverGraceMs >= kStopTimeoutSeconds * 1000 + kLinkDrainMs + 1000);
    env.terminateOtherInstance = [] { return SingleInstance().terminateRunning(); };
    env.stdioInputFd = stdioInputFd;
    env.stdioOutputFd = stdioOutputFd;
    env.captures = std::make_shared<PulseCaptureFactory>();
    env.systemAudioPermission = [] { return SystemAudioPermission::hostStatus(); };
    env.printOut = [](std::string_view line) { HelperLog::writeStdout(line); };
    env.printErr = [](std::string_view line) { HelperLog::write(line); };
    return env;
}

AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)),
      notificationPreferencesStore_(*env_.defaults),
      shortcutPreferencesStore_(*env_.defaults),
      layoutPreferencesStore_(*env_.defaults) {}

AppDelegate::~AppDelegate() {
    // The recorder uses the store and the chunk writer that go with this delegate: let the blocks on its
    // queue finish and take it down here, before they go.
    if (wakeMonitor_) wakeMonitor_->stop();
    if (sessionRecorder_) {
        sessionRecorder_->queue().sync([] {});
        sessionRecorder_.reset();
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
    // No Dock icon and no overlay window on this platform yet: nothing to do for either step.

    const BridgeConfig bridge = parseBridgeArgs();
    // The SIGTERM handler is installed by main(): SIGTERM is blocked in every thread and read on the main
    // loop through a signal descriptor, which calls handleTerminationSignal().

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
    }
    bridgeClient_->start();
    // The notification preferences, microphone-usage monitor, recording-phase state and owner-process
    // monitor join here with the overlay.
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
    try {
        localStore_ = std::make_unique<LocalStoreDatabase>(databasePath);
        ended = localStore_->finalizeOrphans();
    } catch (const std::exception& error) {
        printErr("local store unavailable at " + databasePath + ": " + error.what());
        localStore_.reset();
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
    bridgeClient_->onRequest = [weak, mainLoop](const std::string& name, const nlohmann::json& payload,
                                                NativeBridgeClient::ReplyFunction reply) {
        auto self = weak.lock();
        if (!self || self->terminated_) {
            reply(BridgeRequestReply::error(kShuttingDownCode, kShuttingDownMessage));
            return;
        }
        if (name.rfind("session.", 0) == 0) {
            self->handleSessionRequest(name, payload, std::move(reply));
            return;
        }
        mainLoop->async([weak, name, payload, reply] {
            auto delegate = weak.lock();
            if (!delegate) {
                reply(BridgeRequestReply::error(kShuttingDownCode, kShuttingDownMessage));
                return;
            }
            reply(delegate->handleElectronRequest(name, payload));
        });
    };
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
                                              "no \"/\", at most 255 bytes)"));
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
        printOut("<- request " + name + " payload=" + payload.dump() + " -> " + reply.dump());
        return BridgeRequestReply::ok(reply);
    }
    if (name == "overlay.shortcut.get") {
        auto reply = shortcutPreferencesStore_.current().asDictionary();
        printOut("<- request " + name + " -> " + reply.dump());
        return BridgeRequestReply::ok(reply);
    }
    if (name == "permission.systemAudio") {
        std::string status = env_.systemAudioPermission ? env_.systemAudioPermission() : "unsupported";
        printOut("<- request " + name + " -> " + status);
        return BridgeRequestReply::ok({{"status", status}});
    }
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
    printOut("<- request " + name + " unhandled");
    return BridgeRequestReply::error("REQUEST_UNHANDLED", "No handler for request: " + name);
}

void AppDelegate::handleBridgeEvent(const std::string& /*name*/, const nlohmann::json& /*payload*/) {
    // The host's recording phase, and with it what the overlay shows, follows these events once that
    // state exists; until then they need nothing from the helper.
}

void AppDelegate::handleTerminationSignal() {
    printOut("SIGTERM received; flushing recording before exit");
    if (sessionRecorder_) sessionRecorder_->stopSync(kStopTimeoutSeconds);
    env_.terminate();
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    if (sessionRecorder_) sessionRecorder_->stopSync(kStopTimeoutSeconds);
    if (wakeMonitor_) wakeMonitor_->stop();
    if (bridgeClient_) {
        // The recorder's last "chunk_ready" and "session.ended" are on their way: let them out first.
        bridgeClient_->drain(kLinkDrainMs);
        bridgeClient_->stop();
    }
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        if (schemeOf(url) != kUrlScheme) continue;
        didHandleURLThisActivation_ = true;
        // The overlay panel toggles here once it exists.
        return;
    }
}

void AppDelegate::applicationDidBecomeActive() {
    if (didHandleURLThisActivation_) {
        didHandleURLThisActivation_ = false;
        return;
    }
    // The overlay decision is refreshed here once the recording-phase state exists.
}

}  // namespace pill
