// The overlay's actions: the commands sent to the host, the duplicate-click guard, the deep links, the
// host's activation and the telemetry.
#include "Services/BridgeAppState.h"

namespace pill {

using nlohmann::json;

// A second press within the guard's time is taken for a double click and dropped. The guard reads the
// monotonic clock: a wall clock stepped back would lock the buttons for as long as the step.
bool BridgeAppState::acceptClick(ClickStamp& stamp) {
    const int64_t now = deps_.mainLoop.clock().uptimeMs();
    // With the guard at 600 ms, a press at 1000 is accepted, one at 1599 is dropped and one at
    // 1600 is accepted. A dropped press leaves the stamp alone, so steady clicking still gets
    // through once the time since the last accepted press is up.
    if (stamp && now - *stamp < kDuplicateClickGuardMs) return false;
    stamp = now;
    return true;
}

json BridgeAppState::widgetCommandPayload(const std::string& trigger, const std::optional<std::string>& meetingApp) const {
    // The JSON library turns a list made only of pairs that start with a string into an object. An
    // absent application name goes out as an empty string, so both keys are present in every
    // command.
    return {{"trigger", trigger}, {"meeting_app", meetingApp.value_or("")}};
}

void BridgeAppState::startRecordingTapped(const std::string& trigger) {
    // Every press of the prompt's Start is counted, also the ones the guard drops.
    if (trigger == "prompt_button") logWidgetTelemetry("widget_start_clicked", {{"meeting_app", meetingApp()}});
    if (!acceptClick(lastStartSentAt_)) {
        print("skipping duplicate start click");
        logWidgetTelemetry("widget_session_start_blocked", {{"reason", "duplicate_click"}, {"trigger", trigger}});
    } else {
        // Built before the job is posted: by the time the job runs, triggeringAppName_ may name
        // another application or none.
        json payload = widgetCommandPayload(trigger, triggeringAppName_);
        if (bridgeClient_ && bridgeClient_->isConnected()) {
            post([trigger, payload](BridgeAppState& self) {
                // The link was there when the button was pressed, but the job runs later and must
                // look again.
                if (!self.bridgeClient_) {
                    self.startFallback("send_failed", trigger);
                    return;
                }
                // The outcome decides what follows: a start that did not go out is tried once more
                // through the deep link, so the press is not lost with the link.
                self.sendEventThen("recording.start", payload, [trigger](BridgeAppState& state, bool sent) {
                    if (sent) {
                        state.print("-> event recording.start trigger=" + trigger);
                    } else {
                        state.startFallback("send_failed", trigger);
                    }
                });
            });
        } else {
            logWidgetTelemetry("widget_start_fallback", {{"reason", "bridge_disconnected"}, {"trigger", trigger}});
            openStartRecordingDeepLink();
        }
    }
    // Runs for a dropped duplicate too. In the idle phase it remembers the application as
    // dismissed while the microphone is in use; the reason "start_clicked" keeps the press from
    // also being counted as a dismissal.
    dismissOverlayPrompt("start_clicked");
}

void BridgeAppState::startFallback(const std::string& reason, const std::string& trigger) {
    print("bridge send failed for recording.start; falling back to deep link");
    logWidgetTelemetry("widget_start_fallback", {{"reason", reason}, {"trigger", trigger}});
    openStartRecordingDeepLink();
}

void BridgeAppState::pauseRecording(const std::string& trigger) {
    // Pause and resume share one stamp, so a resume pressed 300 ms after a pause is dropped as a
    // double click.
    sendControlCommand("pause", lastPauseToggleSentAt_, "recording.pause", trigger, triggeringAppName_);
}

void BridgeAppState::resumeRecording(const std::string& trigger) {
    sendControlCommand("resume", lastPauseToggleSentAt_, "recording.resume", trigger, triggeringAppName_);
}

void BridgeAppState::stopRecordingTapped(const std::string& trigger) { stopRecording(trigger, triggeringAppName_); }

// The application is a parameter because handleMicUsersChanged() calls this after it has reset
// triggeringAppName_ and passes the previous name. Both callers share the stop stamp: a microphone
// released 200 ms after a press of Stop sends no second stop.
void BridgeAppState::stopRecording(const std::string& trigger, const std::optional<std::string>& meetingApp) {
    sendControlCommand("stop", lastStopSentAt_, "recording.stop", trigger, meetingApp);
}

// Pause, resume and stop: no fallback exists for these; a command lost with the link is not reported.
void BridgeAppState::sendControlCommand(const std::string& action, ClickStamp& stamp, const std::string& event,
                                        const std::string& trigger, const std::optional<std::string>& meetingApp) {
    if (!acceptClick(stamp)) {
        print("skipping duplicate " + action + " click");
        logWidgetTelemetry("widget_control_blocked",
                           {{"action", action}, {"reason", "duplicate_click"}, {"trigger", trigger}});
        return;
    }
    json payload = widgetCommandPayload(trigger, meetingApp);
    post([event, payload, trigger](BridgeAppState& self) {
        self.sendEventThen(event, payload, [event, trigger](BridgeAppState& state, bool) {
            state.print("-> event " + event + " trigger=" + trigger);
        });
    });
}

void BridgeAppState::dismissOverlayPrompt(const std::string& reason) {
    const MarletPhase current = phase.get();
    // Only the idle phase can have a prompt to dismiss; closing a result, an error or a recording
    // display is not counted here.
    if (current.kind() == MarletPhase::Kind::idle && reason != "start_clicked") {
        logWidgetTelemetry("widget_prompt_dismissed", {{"reason", reason}, {"meeting_app", meetingApp()}});
    }
    switch (current.kind()) {
        case MarletPhase::Kind::error:
        case MarletPhase::Kind::completed:
        case MarletPhase::Kind::processing: phase.set(MarletPhase::idle()); break;
        // The phase must stay: the host is still recording, and handleMicUsersChanged() looks at
        // this phase to send the stop when the microphone is released.
        case MarletPhase::Kind::recording: break;
        case MarletPhase::Kind::idle:
            // A dismissal lasts while its application keeps the microphone. One that comes once the microphone
            // is free (a fading prompt's countdown or button) has nothing to dismiss; remembered, its empty key
            // would hold back every prompt of the next meeting.
            if (!isMicInUse_) break;
            // Without a name to remember, the empty key keeps every prompt away until the microphone is free.
            dismissedApps_.insert(normalizedPromptAppName(triggeringAppName_).value_or(""));
            break;
    }
    hideOverlay("overlay-ui");
}

void BridgeAppState::disablePromptForApp(const std::string& displayName) {
    deps_.disabledApps.disable(displayName);
    logWidgetTelemetry("widget_app_disabled", {{"meeting_app", displayName}});
    // The dismissal remembers triggeringAppName_, not displayName. The two lists also differ in
    // life: a dismissal ends when the microphone is released, a disabled name stays stored until
    // resetDisabledPromptApps().
    dismissOverlayPrompt("app_disabled");
}

void BridgeAppState::openMainAppTapped() {
    activateElectronHostAppIfBackground();
    // Read now rather than in the job, so the event tells what the overlay showed at the moment of
    // the press.
    const std::string widgetState =
        overlayStateStore_ ? presentationKind(overlayStateStore_->presentation.get()) : std::string("hidden");
    post([widgetState](BridgeAppState& self) {
        self.sendEventThen("overlay.open.app", {{"widget_state", widgetState}},
                           [](BridgeAppState& state, bool) { state.print("-> event overlay.open.app"); });
    });
}

// The transaction id reaches the host only through the event; the deep link is a fixed address,
// and there the id serves just the failure lines.
void BridgeAppState::emitMarletResultView(const std::optional<std::string>& transactionId) {
    phase.set(MarletPhase::idle());
    hideOverlay("overlay-ui");
    activateElectronHostAppIfBackground();
    openMarletResultDeepLink(transactionId);
    post([transactionId](BridgeAppState& self) {
        // An absent id is sent as JSON null, while the log lines write it as "nil".
        json payload = {{"transactionId", transactionId ? json(*transactionId) : json(nullptr)}};
        self.sendEventThen("marlet.result.view", payload, [transactionId](BridgeAppState& state, bool) {
            state.print("-> event marlet.result.view transactionId=" + transactionId.value_or("nil"));
        });
    });
}

void BridgeAppState::viewErrorTapped() {
    logWidgetTelemetry("widget_view_error_clicked");
    phase.set(MarletPhase::idle());
    hideOverlay("overlay-ui");
    activateElectronHostAppIfBackground();
    openMarletResultDeepLink(std::nullopt);
}

void BridgeAppState::resetDisabledPromptApps() {
    deps_.disabledApps.resetAll();
    logWidgetTelemetry("widget_disabled_apps_reset");
}

// The last way to start a recording: a failure here is printed and nothing further is tried.
void BridgeAppState::openStartRecordingDeepLink() {
    switch (deps_.urlOpener.open(kStartRecordingDeepLink)) {
        case UrlOpener::Result::opened: break;
        case UrlOpener::Result::invalidUrl: print("failed to trigger recording start: invalid deep link"); break;
        case UrlOpener::Result::notStarted:
            print("failed to trigger recording start: deep link open returned false");
            break;
    }
}

void BridgeAppState::openMarletResultDeepLink(const std::optional<std::string>& transactionId) {
    const std::string id = transactionId.value_or("nil");
    switch (deps_.urlOpener.open(kResultDeepLink)) {
        case UrlOpener::Result::opened: break;
        case UrlOpener::Result::invalidUrl:
            print("failed to open marlet result: invalid deep link transactionId=" + id);
            break;
        case UrlOpener::Result::notStarted:
            print("failed to open marlet result: deep link open returned false transactionId=" + id);
            break;
    }
}

void BridgeAppState::activateElectronHostAppIfBackground() {
    // Calling an empty std::function would throw, so an unset list counts as no host running.
    if (!deps_.hostApplications) return;
    const auto running = deps_.hostApplications();
    if (running.empty()) return;
    // The list puts the copy to activate first; the others are ignored.
    const int pid = running.front().pid;
    if (deps_.activator.isActive(pid)) return;
    if (!deps_.activator.activate(pid)) print("activate Electron host failed bid=" + deps_.hostApplicationId);
}

void BridgeAppState::logWidgetTelemetry(const std::string& name, json properties) {
    // The parameter is taken by value so that the session id can be added here for every event. It
    // is left out while no session is known, rather than sent empty.
    if (!sessionId.get().empty()) properties["session_id"] = sessionId.get();
    // Without a link the event is dropped, not kept for later.
    if (!bridgeClient_) return;
    bridgeClient_->postEvent("overlay.telemetry", json{{"name", name}, {"properties", std::move(properties)}});
}

}  // namespace pill
