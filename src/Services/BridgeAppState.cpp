// The host's recording phase and the overlay decision.
#include "Services/BridgeAppState.h"

#include "Services/LogText.h"
#include "Services/TextTrim.h"

namespace pill {

namespace {

using nlohmann::json;

// A payload value as text: a string as itself, anything else in its JSON rendering.
std::string textForm(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A payload that is no object, a missing key and a key holding an empty string all give the same
// empty text. A value that is not a string is rendered as JSON, so the number 5 becomes "5".
std::string textOfKey(const json& payload, const char* key) {
    if (!payload.is_object()) return {};
    auto it = payload.find(key);
    return it == payload.end() ? std::string() : textForm(*it);
}

// The pointer leads into `payload` itself, so it may be used only while that object lives
// unchanged. Null means the key is missing, which textOfKey cannot tell from an empty text.
const json* member(const json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

}  // namespace

// The object has to be owned by a shared_ptr: post, the host requests and the processing timer
// reach it through weak_from_this, which without such an owner locks to nothing and drops their
// work.
std::shared_ptr<BridgeAppState> BridgeAppState::create(Dependencies dependencies) {
    return std::shared_ptr<BridgeAppState>(new BridgeAppState(std::move(dependencies)));
}

BridgeAppState::BridgeAppState(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// The store is kept as a bare pointer and never freed here, so it has to outlive its use by this
// object. Nothing is decided yet: the overlay changes only with the next refresh.
void BridgeAppState::configure(std::shared_ptr<BridgeLink> bridgeClient, OverlayStateStore* overlayStateStore,
                               const OverlayNotificationPreferences& notificationPreferences,
                               std::function<bool()> canPresentPromptOverlay) {
    bridgeClient_ = std::move(bridgeClient);
    overlayStateStore_ = overlayStateStore;
    notificationPreferences_ = notificationPreferences;
    canPresentPromptOverlay_ = std::move(canPresentPromptOverlay);
}

void BridgeAppState::applyNotificationPreferences(const OverlayNotificationPreferences& preferences) {
    notificationPreferences_ = preferences;
    print("overlay notification prefs applied " + preferences.asDictionary().dump());
    // Deciding again at once makes a preference just switched off take down its prompt or
    // recording overlay without waiting for a host event.
    refreshOverlayVisibility();
}

// A queued job holds only a weak reference, so it does not keep the object alive and is dropped
// when the object is gone before its turn.
void BridgeAppState::post(std::function<void(BridgeAppState&)> job) {
    std::weak_ptr<BridgeAppState> weak = weak_from_this();
    deps_.mainLoop.async([weak, job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    });
}

void BridgeAppState::sendEventThen(const std::string& name, json payload,
                                   std::function<void(BridgeAppState&, bool)> after) {
    if (!bridgeClient_) {
        // Without a link the event counts as not sent, and `after` still goes through the main
        // loop, as it does with a link, so callers meet one order of events in both cases.
        post([after = std::move(after)](BridgeAppState& self) { after(self, false); });
        return;
    }
    std::weak_ptr<BridgeAppState> weak = weak_from_this();
    MainLoop* mainLoop = &deps_.mainLoop;
    // The link's callback only passes the result on; the object is locked inside the queued job,
    // so `after` touches the state on the main loop alone.
    bridgeClient_->sendEvent(name, std::move(payload), [weak, mainLoop, after = std::move(after)](bool sent) {
        mainLoop->async([weak, after, sent] {
            if (auto self = weak.lock()) after(*self, sent);
        });
    });
}

// MARK: host events

void BridgeAppState::handleBridgeEvent(const std::string& name, const json& payload) {
    print("<- event " + name + " payload=" + payload.dump());
    if (name == "marlet.status") {
        sessionId.set(textOfKey(payload, "sessionId"));
        applyStatusEvent(normalizeMarletStatus(textOfKey(payload, "processingStatus")));
        refreshOverlayVisibility();
    } else if (name == "marlet.processing.completed") {
        std::optional<std::string> transactionId;
        // An empty id is treated like a missing one, so the completed phase holds either a usable
        // id or none.
        if (const json* v = member(payload, "transactionId"); v && v->is_string() && !v->get<std::string>().empty()) {
            transactionId = v->get<std::string>();
        }
        setTerminalPhase(MarletPhase::completed(transactionId));
        refreshOverlayVisibility();
    } else if (name == "marlet.error") {
        std::optional<std::string> message;
        // Only a string is taken as the message; with anything else the phase is still an error,
        // but one without a message.
        if (const json* v = member(payload, "errorMessage"); v && v->is_string()) message = v->get<std::string>();
        setTerminalPhase(MarletPhase::error(message));
        refreshOverlayVisibility();
    } else if (name == "app.focus.changed") {
        const json* v = member(payload, "isFocused");
        if (!v) print("app.focus.changed payload missing 'isFocused' field, defaulting to false");
        // A missing field or one that is not a boolean counts as unfocused. The type is tested
        // before the value is read because get<bool> throws on another type.
        handleElectronFocusChanged(v && v->is_boolean() && v->get<bool>());
    } else if (name == "marlet.session.discarded") {
        phase.set(MarletPhase::idle());
        // Hidden directly, without a new decision, so a discarded session does not lead straight
        // to a prompt. A processing timer still waiting finds the idle phase and does nothing.
        hideOverlay("session-discarded");
    } else if (name == "bridge.reconnect") {
        if (bridgeClient_ && bridgeClient_->isStdioTransport()) return;
        // The restart is queued instead of being called from inside the event handler. The link is
        // tested again in the job because configure may have replaced it in the meantime.
        post([](BridgeAppState& self) {
            if (self.bridgeClient_) self.bridgeClient_->restart();
        });
    }
}

// With the host in focus the outcome is stored as idle, not merely hidden, so it does not turn up
// when the focus is lost later. Without focus it stays until a later event or the host gaining the
// focus replaces it.
void BridgeAppState::setTerminalPhase(const MarletPhase& terminal) {
    phase.set(isElectronFocused_ ? MarletPhase::idle() : terminal);
}

void BridgeAppState::applyStatusEvent(MarletStatus status) {
    const MarletPhase current = phase.get();
    switch (status) {
        case MarletStatus::recording: phase.set(MarletPhase::recording(false)); break;
        case MarletStatus::recordingPaused:
        case MarletStatus::paused: phase.set(MarletPhase::recording(true)); break;
        case MarletStatus::initializing:
        case MarletStatus::analyzing: phase.set(MarletPhase::processing()); break;
        // Only a recording moves on to processing. A stop that arrives late, when the phase is
        // already completed, must not bring processing back.
        case MarletStatus::recordingStopped:
            if (current.isRecording()) phase.set(MarletPhase::processing());
            break;
        // A status carries no transaction id and no message, so the outcomes set from it go
        // without them.
        case MarletStatus::outputGenerated: setTerminalPhase(MarletPhase::completed(std::nullopt)); break;
        case MarletStatus::analyzingFailed: setTerminalPhase(MarletPhase::error(std::nullopt)); break;
        // A quiet status ends a recording only. During processing, for instance, "ready" changes
        // nothing; that phase waits for an outcome, a discard or the timeout.
        case MarletStatus::ready:
        case MarletStatus::notStarted:
            if (current.isRecording()) phase.set(MarletPhase::idle());
            break;
    }
}

// The status request's answer maps apart from the event: a stopped recording still counts as recording
// here (the host reports it before its processing starts), and a quiet status always means idle.
MarletPhase BridgeAppState::phaseFromStatus(MarletStatus status) {
    // A pure mapping that does not look at the focus; refreshOverlayVisibility hides the outcomes
    // while the host has it.
    switch (status) {
        case MarletStatus::recording: return MarletPhase::recording(false);
        case MarletStatus::recordingPaused:
        case MarletStatus::paused: return MarletPhase::recording(true);
        case MarletStatus::initializing:
        case MarletStatus::analyzing: return MarletPhase::processing();
        case MarletStatus::recordingStopped: return MarletPhase::recording(false);
        case MarletStatus::outputGenerated: return MarletPhase::completed(std::nullopt);
        case MarletStatus::analyzingFailed: return MarletPhase::error(std::nullopt);
        case MarletStatus::ready:
        case MarletStatus::notStarted: return MarletPhase::idle();
    }
    // Reached only by a value outside the enumerators listed above.
    return MarletPhase::idle();
}

void BridgeAppState::handleElectronFocusChanged(bool isFocused) {
    isElectronFocused_ = isFocused;
    const auto kind = phase.get().kind();
    // Gaining the focus uses up an outcome for good. Recording and processing keep their phase:
    // they are hidden during the focus and can show again once it is lost.
    if (isFocused && (kind == MarletPhase::Kind::error || kind == MarletPhase::Kind::completed)) {
        phase.set(MarletPhase::idle());
    }
    refreshOverlayVisibility();
}

// MARK: the status request

void BridgeAppState::fetchMarletStatus(std::function<void(BridgeAppState&, std::optional<MarletStatusSnapshot>)> done) {
    if (!bridgeClient_) {
        // Without a link `done` runs inside this call, not later on the main loop, so a caller
        // must have its own state in order before asking.
        done(*this, std::nullopt);
        return;
    }
    std::weak_ptr<BridgeAppState> weak = weak_from_this();
    MainLoop* mainLoop = &deps_.mainLoop;
    bridgeClient_->request(
        "marlet.getStatus", std::nullopt, kStatusRequestTimeoutMs,
        [weak, mainLoop, done = std::move(done)](std::optional<json> reply) {
            // The answer is read on the main thread, against the state found when it arrives.
            mainLoop->async([weak, done, reply = std::move(reply)] {
                auto self = weak.lock();
                // When the object is gone by now, `done` is not called at all.
                if (!self) return;
                // A missing reply and one that is no object look alike to the caller: no snapshot,
                // which applyStatusReply takes as nothing learnt.
                if (!reply || !reply->is_object()) {
                    done(*self, std::nullopt);
                    return;
                }
                MarletStatusSnapshot snapshot;
                snapshot.status = normalizeMarletStatus(textOfKey(*reply, "processingStatus"));
                snapshot.sessionId = textOfKey(*reply, "sessionId");
                // Fields that are missing or of another type are skipped, leaving the snapshot's
                // own initial values in place.
                if (const json* v = member(*reply, "hasPendingStartCommand"); v && v->is_boolean()) {
                    snapshot.hasPendingStartCommand = v->get<bool>();
                }
                if (const json* v = member(*reply, "pendingStartCommandCount"); v && v->is_number_integer()) {
                    snapshot.pendingStartCommandCount = v->get<int64_t>();
                }
                self->print("<- response marlet.getStatus " + reply->dump());
                done(*self, snapshot);
            });
        });
}

void BridgeAppState::applyStatusReply(const std::optional<MarletStatusSnapshot>& snapshot) {
    // Without an answer the phase, the session and the pending start stay as they were; only the
    // overlay is decided again.
    if (!snapshot) {
        refreshOverlayVisibility();
        return;
    }
    // The microphone went quiet while the host was asked: the answer is about a meeting that is over.
    if (!isMicInUse_) return;
    // A start command the host still holds although the host itself is gone will never be carried out.
    const bool stale = snapshot->status == MarletStatus::notStarted && snapshot->hasPendingStartCommand &&
                       !isElectronHostAppRunning();
    // The answer may replace only a recording or idle phase. If processing began while the host
    // was being asked, an answer of "ready" must not end it.
    const auto kind = phase.get().kind();
    if (kind == MarletPhase::Kind::recording || kind == MarletPhase::Kind::idle) {
        phase.set(phaseFromStatus(snapshot->status));
    }
    sessionId.set(snapshot->sessionId);
    if (stale) {
        // Clearing the flag matters for the prompt: promptAllowed refuses as long as a start is
        // pending, so a command nobody will carry out would keep blocking it.
        hasPendingStartCommand_ = false;
        pendingStartCommandCount_ = 0;
        print("ignoring stale pending start status because Electron host is not running");
    } else {
        hasPendingStartCommand_ = snapshot->hasPendingStartCommand;
        pendingStartCommandCount_ = snapshot->pendingStartCommandCount;
    }
    refreshOverlayVisibility();
}

// Without a way to list the host's applications it counts as not running.
bool BridgeAppState::isElectronHostAppRunning() const {
    return deps_.hostApplications && !deps_.hostApplications().empty();
}

// MARK: the decision

std::string BridgeAppState::presentationKind(const OverlayPresentation& presentation) {
    // Only the kind is named, not its content: two errors with different messages give the same
    // text and so count as no change for the telemetry.
    switch (presentation.kind()) {
        case OverlayPresentation::Kind::processed: return "processed";
        case OverlayPresentation::Kind::error: return "error";
        case OverlayPresentation::Kind::hidden: return "hidden";
        case OverlayPresentation::Kind::prompt: return "prompt";
        case OverlayPresentation::Kind::recording: return "recording";
        case OverlayPresentation::Kind::processing: return "processing";
    }
    return "hidden";
}

// Makes names comparable with the dismissed ones: " My App " becomes "my app". A name of nothing
// but whitespace counts as no name.
std::optional<std::string> BridgeAppState::normalizedPromptAppName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string_view trimmed = trimWhitespaceAndNewlines(*name);
    if (trimmed.empty()) return std::nullopt;
    return asciiLowercased(trimmed);
}

bool BridgeAppState::isPromptDismissedForCurrentApp() const {
    if (dismissedApps_.empty()) return false;
    // The empty string stands for a dismissal that holds whatever the app is;
    // normalizedPromptAppName never yields it, so it cannot clash with a real name.
    if (dismissedApps_.count("")) return true;
    auto key = normalizedPromptAppName(triggeringAppName_);
    // With no name to compare, any earlier dismissal counts, because the set is known not to be
    // empty here.
    if (!key) return true;
    return dismissedApps_.count(*key) > 0;
}

// The prompt's tests in their order; the prompt query has effects of its own (it may end the helper
// when the host is gone), so it is asked only once the cheap tests have passed.
bool BridgeAppState::promptAllowed() {
    if (!isMicInUse_) return false;
    if (hasPendingStartCommand_) return false;
    if (isPromptDismissedForCurrentApp()) return false;
    // The query is optional: when none was configured, it does not stand in the way.
    if (canPresentPromptOverlay_ && !canPresentPromptOverlay_()) return false;
    if (deps_.disabledApps.isDisabled(meetingApp())) return false;
    // Has to come before the loop below, which reads the name without testing it.
    if (!triggeringAppName_) return false;
    bool used = false;
    // The app that triggered the prompt must still be using the microphone. Names are compared
    // exactly here, not in the trimmed, lowercased form used for dismissals.
    for (const auto& user : micUsers_) used = used || user.displayName == *triggeringAppName_;
    if (!used) return false;
    return notificationPreferences_.joinVideoConferencingAndStartTranscribing;
}

// Works the overlay out anew from the phase, the focus, the microphone and the preferences, so it
// has to run after the state has been changed, not before. Repeating it with nothing changed is
// harmless to the telemetry while a store is set, but restarts the processing wait.
void BridgeAppState::refreshOverlayVisibility() {
    const MarletPhase current = phase.get();
    OverlayPresentation next = OverlayPresentation::hidden();
    switch (current.kind()) {
        case MarletPhase::Kind::error: next = OverlayPresentation::error(current.value()); break;
        case MarletPhase::Kind::completed: next = OverlayPresentation::processed(current.value()); break;
        case MarletPhase::Kind::processing: next = OverlayPresentation::processing(); break;
        case MarletPhase::Kind::recording:
            next = notificationPreferences_.meetingIsBeingRecorded ? OverlayPresentation::recording()
                                                                   : OverlayPresentation::hidden();
            break;
        case MarletPhase::Kind::idle:
            // Only an idle phase asks for the prompt, so the prompt query is not run during a
            // recording, processing or an outcome.
            next = promptAllowed() ? OverlayPresentation::prompt() : OverlayPresentation::hidden();
            break;
    }
    // While the host has the focus it shows all of this itself; only the prompt is news to the user.
    if (isElectronFocused_ && next.kind() != OverlayPresentation::Kind::prompt) next = OverlayPresentation::hidden();

    print("overlay visibility phase=" + current.logText() + " mic=" + boolText(isMicInUse_) +
          " focused=" + boolText(isElectronFocused_) + " pendingStart=" + boolText(hasPendingStartCommand_) +
          " next=" + next.logText());

    // Read before the store is written below; afterwards the old kind would be lost and no change
    // could be seen. Without a store the previous kind counts as hidden.
    const std::string previousKind =
        overlayStateStore_ ? presentationKind(overlayStateStore_->presentation.get()) : std::string("hidden");
    if (overlayStateStore_) {
        if (next.kind() == OverlayPresentation::Kind::prompt) {
            // The prompt is stored along with the app's name, which `next` does not carry;
            // promptAllowed has made sure there is one.
            overlayStateStore_->setPrompt(triggeringAppName_, "bridge-app-state");
        } else {
            overlayStateStore_->set(next, "bridge-app-state");
        }
    }
    logPresentationChangeIfNeeded(next, previousKind);
    manageProcessingTimeout();
}

void BridgeAppState::logPresentationChangeIfNeeded(const OverlayPresentation& next, const std::string& previousKind) {
    // Refreshes come far more often than changes. Going from processing to processing reports
    // nothing; going from hidden to processing reports once.
    if (presentationKind(next) == previousKind) return;
    switch (next.kind()) {
        case OverlayPresentation::Kind::processed:
            logWidgetTelemetry("widget_processed_shown", {{"transaction_id", next.transactionId().value_or("")}});
            break;
        case OverlayPresentation::Kind::error:
            logWidgetTelemetry("widget_error_shown", {{"error_message", next.message().value_or("")}});
            break;
        case OverlayPresentation::Kind::prompt:
            logWidgetTelemetry("widget_prompt_shown", {{"meeting_app", meetingApp()}});
            break;
        case OverlayPresentation::Kind::processing: logWidgetTelemetry("widget_processing_shown"); break;
        // Neither hiding nor recording is reported.
        case OverlayPresentation::Kind::hidden:
        case OverlayPresentation::Kind::recording: break;
    }
}

// Processing that hears nothing from the host for a while is over as far as the overlay is concerned.
// Every decision restarts the wait, so it counts from the last decision, not from the start of processing.
void BridgeAppState::manageProcessingTimeout() {
    // Cancelled before the phase is looked at, so that leaving processing stops the wait and
    // staying in it never leaves two timers running.
    processingTimer_.cancel();
    if (phase.get().kind() != MarletPhase::Kind::processing) return;
    std::weak_ptr<BridgeAppState> weak = weak_from_this();
    processingTimer_ = deps_.mainLoop.scheduleOnce(kProcessingTimeoutMs, [weak] {
        auto self = weak.lock();
        // The phase is tested again because it can leave processing without passing through this
        // method, as when a session is discarded.
        if (!self || self->phase.get().kind() != MarletPhase::Kind::processing) return;
        const double seconds = static_cast<double>(kProcessingTimeoutMs) / 1000.0;
        self->print("processing phase auto-reset after " + secondsText(seconds) + "s timeout");
        self->logWidgetTelemetry("widget_processing_timeout", {{"timeout_s", seconds}});
        // Idle has to be set before the refresh, which would otherwise find processing again and
        // start another wait. The refresh may then show the prompt, if it is allowed.
        self->phase.set(MarletPhase::idle());
        self->refreshOverlayVisibility();
    });
}

// Writes to the store alone: the phase stays, nothing is reported, and the next refresh may show
// an overlay again. `source` tells the store who asked.
void BridgeAppState::hideOverlay(const std::string& source) {
    if (overlayStateStore_) overlayStateStore_->set(OverlayPresentation::hidden(), source);
}

}  // namespace pill
