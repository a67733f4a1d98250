// The host's phase from its events and from the status reply, the overlay decision, focus, the
// presentation telemetry and the processing time-out.
#include "BridgeAppStateFixture.h"

using namespace pill;
using namespace pill::test;

namespace {

using P = MarletPhase;

// The table tests compare phases through this text, so a mismatch prints as readable phases. It
// keeps the details apart too: a paused recording reads "recording(isPaused: true)" and an error
// without a message "error(message: nil)".
std::string text(const P& p) { return p.logText(); }

}  // namespace

TEST(MarletStatusNormalisation, EverySpellingMapsAndTheRestIsReady) {
    struct Case {
        const char* text;
        MarletStatus expected;
    };
    // Outer white space is trimmed, case is ignored and a hyphen counts as an underscore, so "
    // recording-paused " becomes recordingPaused. Nothing inside the word is repaired: "RECORDING
    // PAUSED" with a space and "recording__paused" with two underscores match no spelling and end
    // as ready, like empty text.
    const Case cases[] = {
        {"NOT_STARTED", MarletStatus::notStarted}, {"not-started", MarletStatus::notStarted},
        {"READY", MarletStatus::ready},
        {"PAUSED", MarletStatus::recordingPaused}, {"paused", MarletStatus::recordingPaused},
        {" recording-paused ", MarletStatus::recordingPaused},
        {"RECORDING", MarletStatus::recording}, {"RECORDING_STARTED", MarletStatus::recording},
        {"started", MarletStatus::recording}, {"in-progress", MarletStatus::recording},
        {"Running", MarletStatus::recording}, {"RESUME", MarletStatus::recording},
        {"recording_resumed", MarletStatus::recording},
        {"RECORDING_STOPPED", MarletStatus::recordingStopped},
        {"ANALYZING", MarletStatus::analyzing}, {"Analysing", MarletStatus::analyzing},
        {"processing\n", MarletStatus::analyzing},
        {"OUTPUT_GENERATED", MarletStatus::outputGenerated},
        {"ANALYZING_FAILED", MarletStatus::analyzingFailed},
        {"\tinitializing", MarletStatus::initializing},
        {"", MarletStatus::ready}, {"   ", MarletStatus::ready}, {"DONE", MarletStatus::ready},
        {"RECORDING PAUSED", MarletStatus::ready}, {"recording__paused", MarletStatus::ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizeMarletStatus(c.text), c.expected);
    }
}

// Each status by event, from each starting phase. Columns: idle, recording, recording paused,
// processing, error("x"), completed("t").
TEST_F(BridgeAppStateTest, StatusEventChangesThePhaseFromEachStartingPhase) {
    // The order here is the column order of the rows below: starts[i] is checked against
    // expected[i], so a new starting phase needs a new entry in each row.
    const std::vector<P> starts = {P::idle(), P::recording(false), P::recording(true), P::processing(),
                                   P::error("x"), P::completed("t")};
    struct Row {
        const char* status;
        std::vector<P> expected;
    };
    const P rec = P::recording(false), paused = P::recording(true), proc = P::processing();
    // A stop leads to processing only from a recording, or stays there; idle, error and completed
    // keep their phase. The ready-like statuses end a recording but leave processing, error and
    // completed alone, so a late READY does not wipe a result. Unknown text gives the same row as
    // READY because it is normalised to ready.
    const std::vector<Row> rows = {
        {"RECORDING", {rec, rec, rec, rec, rec, rec}},
        {"recording-paused", {paused, paused, paused, paused, paused, paused}},
        {"paused", {paused, paused, paused, paused, paused, paused}},
        {"INITIALIZING", {proc, proc, proc, proc, proc, proc}},
        {"Analysing", {proc, proc, proc, proc, proc, proc}},
        {"RECORDING_STOPPED", {P::idle(), proc, proc, proc, P::error("x"), P::completed("t")}},
        {"OUTPUT_GENERATED", {P::completed({}), P::completed({}), P::completed({}), P::completed({}),
                              P::completed({}), P::completed({})}},
        {"ANALYZING_FAILED", {P::error({}), P::error({}), P::error({}), P::error({}), P::error({}), P::error({})}},
        {"READY", {P::idle(), P::idle(), P::idle(), proc, P::error("x"), P::completed("t")}},
        {"NOT_STARTED", {P::idle(), P::idle(), P::idle(), proc, P::error("x"), P::completed("t")}},
        {"something else", {P::idle(), P::idle(), P::idle(), proc, P::error("x"), P::completed("t")}},
    };
    for (const auto& row : rows) {
        for (size_t i = 0; i < starts.size(); ++i) {
            SCOPED_TRACE(std::string(row.status) + " from " + text(starts[i]));
            // The phase is put in directly, so a cell does not depend on what the previous event
            // left behind.
            state->phase.set(starts[i]);
            event("marlet.status", {{"processingStatus", row.status}, {"sessionId", "s1"}});
            EXPECT_EQ(text(state->phase.get()), text(row.expected[i]));
        }
    }
}

TEST_F(BridgeAppStateTest, StatusEventWithoutStatusCountsAsReadyAndWithoutSessionIdEmptiesIt) {
    state->phase.set(P::recording(false));
    event("marlet.status", {{"processingStatus", "RECORDING"}, {"sessionId", "s-9"}});
    EXPECT_EQ(state->sessionId.get(), "s-9");
    // An empty payload is a full status, not a partial update: the recording ends as if READY had
    // come, and "s-9" is cleared rather than kept.
    event("marlet.status", json::object());
    EXPECT_EQ(state->phase.get(), P::idle());
    EXPECT_EQ(state->sessionId.get(), "");
    // A numeric session id is taken over as its text, 42 becoming "42", while the log line shows
    // the payload with its original types.
    event("marlet.status", {{"processingStatus", 7}, {"sessionId", 42}});
    EXPECT_EQ(state->sessionId.get(), "42");
    EXPECT_TRUE(hasLine("<- event marlet.status payload={\"processingStatus\":7,\"sessionId\":42}"));
}

// The status reply, applied from each starting phase: only recording and idle follow it.
TEST_F(BridgeAppStateTest, StatusReplyChangesOnlyARecordingOrIdlePhase) {
    const std::vector<P> starts = {P::idle(), P::recording(false), P::recording(true), P::processing(),
                                   P::error("x"), P::completed("t")};
    struct Row {
        const char* status;
        P fromIdleOrRecording;
    };
    // A single expected phase per row is enough, since idle, recording and paused recording follow
    // the reply to the same result. RECORDING_STOPPED gives a running recording here, even from
    // idle, whereas the event of that name leads from recording to processing.
    const std::vector<Row> rows = {
        {"RECORDING", P::recording(false)},      {"PAUSED", P::recording(true)},
        {"INITIALIZING", P::processing()},       {"ANALYZING", P::processing()},
        {"RECORDING_STOPPED", P::recording(false)},  // deliberately apart from the event's mapping
        {"OUTPUT_GENERATED", P::completed({})},  {"ANALYZING_FAILED", P::error({})},
        {"READY", P::idle()},                    {"NOT_STARTED", P::idle()},
        {"whatever", P::idle()},
    };
    hostApps = {RunningApplication{100, "pendrik", "Pendrik", "/opt/Pendrik/pendrik"}};
    for (const auto& row : rows) {
        for (const auto& start : starts) {
            SCOPED_TRACE(std::string(row.status) + " from " + text(start));
            // Freeing the microphone first makes the next call a new use of it, which sends a
            // fresh status request. The starting phase is set in between, so it is in place when
            // the reply arrives.
            mic({}, {});
            state->phase.set(start);
            mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
            // One open request means that the answer below belongs to this round and not to an
            // earlier one.
            ASSERT_EQ(link->pendingRequests.size(), 1u);
            link->answer(json{{"processingStatus", row.status}, {"sessionId", "s2"}});
            drain();
            // The kind ignores the paused flag, so a paused recording follows the reply as well:
            // RECORDING turns it into an unpaused one. For processing, error and completed the
            // phase stays, yet the session id is still taken from the reply.
            const bool follows = start.kind() == P::Kind::idle || start.kind() == P::Kind::recording;
            EXPECT_EQ(text(state->phase.get()), text(follows ? row.fromIdleOrRecording : start));
            EXPECT_EQ(state->sessionId.get(), "s2");
        }
    }
}

TEST_F(BridgeAppStateTest, StatusRequestAndItsFailuresDecideAgainOnTheUnchangedState) {
    mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
    ASSERT_EQ(link->requestTimeouts, std::vector<int64_t>{2500});
    EXPECT_EQ(link->frames.back().name, "marlet.getStatus");
    EXPECT_TRUE(link->frames.back().payload.is_null());
    // Three replies that cannot be used: none at all, for which null stands here, then a string
    // and an array, neither being an object. They write no response line, but the decision still
    // runs once more.
    for (const json& reply : {json(), json("READY"), json::array({1})}) {
        SCOPED_TRACE(reply.dump());
        // Counted just before the answer, so the difference of one is the decision made after the
        // failed reply and not the one made when the microphone was taken.
        const size_t decisions = countLinesStartingWith("overlay visibility ");
        link->answer(reply.is_null() ? std::nullopt : std::optional<json>(reply));
        drain();
        EXPECT_EQ(countLinesStartingWith("overlay visibility "), decisions + 1);
        EXPECT_EQ(countLinesStartingWith("<- response marlet.getStatus"), 0u);
        // Another application joining the microphone sends the next request. The last round leaves
        // one open for the valid reply below.
        mic({user("us.zoom", "Zoom"), user("x.other", "Other")}, {user("x.other", "Other")});
    }
    // The reply is an object, so it is accepted, but its two pending fields have the wrong types
    // and count as false and 0. "yes" is not read as true, nor is 2.5 rounded to a count.
    link->answer(json{{"processingStatus", "RECORDING"}, {"hasPendingStartCommand", "yes"},
                      {"pendingStartCommandCount", 2.5}});
    drain();
    // The keys come out in alphabetical order, as nlohmann::json sorts object keys by default, not
    // in the order in which the reply was written.
    EXPECT_TRUE(hasLine("<- response marlet.getStatus {\"hasPendingStartCommand\":\"yes\",\"pendingStartCommandCount\":2.5,"
                        "\"processingStatus\":\"RECORDING\"}"));
    EXPECT_FALSE(state->hasPendingStartCommand());
    EXPECT_EQ(state->pendingStartCommandCount(), 0);
}

TEST_F(BridgeAppStateTest, WithoutALinkTheStatusRequestGivesNothingAndTheDecisionRunsAgain) {
    configure(nullptr);
    // The handler is called directly so that the loop can be looked at before it is drained: the
    // first decision is made at once, the second comes with the queued end of the status request.
    // The missing link holds back neither of them.
    state->handleMicUsersChanged({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
    EXPECT_EQ(countLinesStartingWith("overlay visibility "), 1u);
    drain();
    EXPECT_EQ(countLinesStartingWith("overlay visibility "), 2u);
    EXPECT_TRUE(hasLine("-> event microphone.usage.changed isInUse=true"));
    EXPECT_EQ(shown(), OverlayPresentation::prompt());
}

TEST_F(BridgeAppStateTest, AReplyArrivingAfterTheMicrophoneWasFreedChangesNothing) {
    mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
    mic({}, {});
    // Counted after the microphone was freed, because freeing it may decide as well; from here on
    // the late reply must add nothing.
    const size_t decisions = countLinesStartingWith("overlay visibility ");
    // The reply is dropped whole: phase, session id and pending flag all keep their values,
    // although idle is a phase that would normally follow it.
    link->answer(json{{"processingStatus", "RECORDING"}, {"sessionId", "late"}, {"hasPendingStartCommand", true}});
    drain();
    EXPECT_EQ(state->phase.get(), P::idle());
    EXPECT_EQ(state->sessionId.get(), "");
    EXPECT_FALSE(state->hasPendingStartCommand());
    EXPECT_EQ(countLinesStartingWith("overlay visibility "), decisions);
}

TEST_F(BridgeAppStateTest, APendingStartIsStaleOnlyWhenTheHostIsNotRunning) {
    struct Case {
        const char* status;
        bool hostRunning;
        bool stale;
    };
    // Both conditions are needed. NOT_STARTED from a running host keeps its pending start, and so
    // does READY with the host gone; only NOT_STARTED without a host is stale.
    const Case cases[] = {
        {"NOT_STARTED", false, true},
        {"NOT_STARTED", true, false},
        {"READY", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.hostRunning ? " host running" : " host gone"));
        // The log is emptied for the case, otherwise the stale line of the first case would still
        // be found in the later ones.
        lines.clear();
        mic({}, {});
        hostApps.clear();
        if (c.hostRunning) hostApps.push_back(RunningApplication{4242, "pendrik", "Pendrik", "/opt/Pendrik/pendrik"});
        mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
        link->answer(json{{"processingStatus", c.status}, {"hasPendingStartCommand", true},
                          {"pendingStartCommandCount", 2}});
        drain();
        // A stale start loses the flag and the count together: the reported 2 becomes 0, and with
        // nothing pending the prompt may appear.
        EXPECT_EQ(state->hasPendingStartCommand(), !c.stale);
        EXPECT_EQ(state->pendingStartCommandCount(), c.stale ? 0 : 2);
        EXPECT_EQ(hasLine("ignoring stale pending start status because Electron host is not running"), c.stale);
        // A start the host still holds keeps the prompt away.
        EXPECT_EQ(shown(), c.stale ? OverlayPresentation::prompt() : OverlayPresentation::hidden());
    }
}

// The decision from every input, and how often the prompt query is asked.
TEST_F(BridgeAppStateTest, DecisionTable) {
    // The defaults describe the state in which the prompt appears, so a case names just the inputs
    // that differ from it, along with the expected screen and the number of prompt queries.
    struct Case {
        const char* name;
        P phase = P::idle();
        bool micInUse = true;
        bool pendingStart = false;
        bool dismissed = false;
        bool promptAnswer = true;
        bool disabled = false;
        bool triggerUsesMic = true;
        bool join = true;
        bool recordedPref = true;
        bool focused = false;
        OverlayPresentation expected;
        int queries;
    };
    using O = OverlayPresentation;
    // The query count shows the order of the tests. A free microphone, a pending start or a
    // dismissal settles the idle decision before the query, hence 0; the disabled list, the
    // trigger and the preference come into play with the query already asked, hence 1. Outside
    // idle the query is not asked. Focus hides recording and processing but not the prompt.
    const std::vector<Case> cases = {
        {.name = "idle, every test passes", .expected = O::prompt(), .queries = 1},
        {.name = "idle, microphone free", .micInUse = false, .expected = O::hidden(), .queries = 0},
        {.name = "idle, start pending", .pendingStart = true, .expected = O::hidden(), .queries = 0},
        {.name = "idle, dismissed", .dismissed = true, .expected = O::hidden(), .queries = 0},
        {.name = "idle, query says no", .promptAnswer = false, .expected = O::hidden(), .queries = 1},
        {.name = "idle, app disabled", .disabled = true, .expected = O::hidden(), .queries = 1},
        {.name = "idle, trigger no longer listed", .triggerUsesMic = false, .expected = O::hidden(), .queries = 1},
        {.name = "idle, prompt switched off", .join = false, .expected = O::hidden(), .queries = 1},
        {.name = "idle, focused host still gets the prompt", .focused = true, .expected = O::prompt(), .queries = 1},
        {.name = "recording", .phase = P::recording(false), .expected = O::recording(), .queries = 0},
        {.name = "recording paused", .phase = P::recording(true), .expected = O::recording(), .queries = 0},
        {.name = "recording, screen switched off", .phase = P::recording(false), .recordedPref = false,
         .expected = O::hidden(), .queries = 0},
        {.name = "recording, host focused", .phase = P::recording(false), .focused = true, .expected = O::hidden(),
         .queries = 0},
        {.name = "processing", .phase = P::processing(), .expected = O::processing(), .queries = 0},
        {.name = "processing, host focused", .phase = P::processing(), .focused = true, .expected = O::hidden(),
         .queries = 0},
        {.name = "error", .phase = P::error("disk"), .expected = O::error("disk"), .queries = 0},
        {.name = "completed", .phase = P::completed("tx"), .expected = O::processed("tx"), .queries = 0},
        {.name = "completed without id", .phase = P::completed({}), .micInUse = false,
         .expected = O::processed(std::nullopt), .queries = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dismissal, focus and a pending start live in the state object, so a case gets a new one.
        // The store and the defaults outlive it and are reset by hand below.
        state = BridgeAppState::create(BridgeAppState::Dependencies{
            loop, disabled, opener, activator, [this] { return hostApps; }, "pendrik",
            [this](std::string_view line) { lines.emplace_back(line); }});
        store.set(OverlayPresentation::hidden(), "test");
        defaults.remove(DisabledAppsPreferencesStore::key);
        OverlayNotificationPreferences prefs;
        prefs.joinVideoConferencingAndStartTranscribing = c.join;
        prefs.meetingIsBeingRecorded = c.recordedPref;
        configure(nullptr, prefs);  // no link: no status reply changes the inputs under the test
        promptAnswer = c.promptAnswer;
        if (c.micInUse) mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
        if (c.dismissed) state->dismissOverlayPrompt("close_button");
        if (c.disabled) disabled.disable("Zoom");
        if (!c.triggerUsesMic) {
            // The trigger stays when the host records; here the listed user is renamed under it.
            state->phase.set(P::recording(false));
            mic({user("us.zoom", "Zoom Meetings")}, {});
        }
        // The focus goes in before the phase, because gaining it turns a completed result into
        // idle and would undo a phase set earlier.
        if (c.focused) state->handleElectronFocusChanged(true);
        state->phase.set(c.phase);
        if (c.pendingStart) {
            // Only the host reports a held start: through the status reply.
            configure(link, prefs);
            mic({user("us.zoom", "Zoom"), user("x.y", "Y")}, {user("x.y", "Y")});
            link->answer(json{{"processingStatus", "READY"}, {"hasPendingStartCommand", true}});
            drain();
            ASSERT_TRUE(state->hasPendingStartCommand());
            // The READY reply can itself change the phase, so the phase of the case is set again
            // before the decision under test.
            state->phase.set(c.phase);
        }
        // The steps above made decisions of their own; clearing the counter here leaves the
        // queries of the single refresh below.
        promptQueries = 0;
        state->refreshOverlayVisibility();
        EXPECT_EQ(shown(), c.expected);
        EXPECT_EQ(promptQueries, c.queries);
    }
}

TEST_F(BridgeAppStateTest, DecisionLineAndThePromptsApplicationReachTheStore) {
    mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
    EXPECT_EQ(store.promptTriggeringApp.get(), "Zoom");
    EXPECT_TRUE(hasLine("overlay visibility phase=idle mic=true focused=false pendingStart=false next=prompt"));
    state->phase.set(P::recording(true));
    state->refreshOverlayVisibility();
    // The phase in the line keeps the paused flag, while the presentation is plain "recording":
    // the overlay has no separate paused screen.
    EXPECT_TRUE(hasLine("overlay visibility phase=recording(isPaused: true) mic=true focused=false pendingStart=false "
                        "next=recording"));
    state->phase.set(P::error({}));
    state->refreshOverlayVisibility();
    // An error without a message is written as nil on both sides, which keeps it apart from an
    // error with empty text.
    EXPECT_TRUE(hasLine("overlay visibility phase=error(message: nil) mic=true focused=false pendingStart=false "
                        "next=error(nil)"));
}

TEST_F(BridgeAppStateTest, NotificationPreferencesAreAppliedAndDecided) {
    mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
    ASSERT_EQ(shown(), OverlayPresentation::prompt());
    OverlayNotificationPreferences prefs;
    prefs.joinVideoConferencingAndStartTranscribing = false;
    // New preferences act on a prompt that is already showing: it goes away with this call, with
    // no microphone or host event in between.
    state->applyNotificationPreferences(prefs);
    EXPECT_TRUE(hasLine("overlay notification prefs applied {\"joinVideoConferencingAndStartTranscribing\":false,"
                        "\"meetingIsBeingRecorded\":true,\"meetingIsSummarized\":true}"));
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
}

TEST_F(BridgeAppStateTest, TerminalEventsAndFocus) {
    // An empty transaction id and one of the wrong type both become no id.
    event("marlet.processing.completed", {{"transactionId", ""}});
    EXPECT_EQ(state->phase.get(), P::completed(std::nullopt));
    event("marlet.processing.completed", {{"transactionId", 12}});
    EXPECT_EQ(state->phase.get(), P::completed(std::nullopt));
    // Unlike the transaction id, an empty message is kept as empty text; only the mistyped false
    // below becomes no message.
    event("marlet.error", {{"errorMessage", ""}});
    EXPECT_EQ(state->phase.get(), P::error(std::string()));
    // With no session known, the telemetry leaves session_id out instead of sending it empty.
    EXPECT_EQ(link->telemetry("widget_error_shown").back(), json({{"error_message", ""}}));
    event("marlet.error", {{"errorMessage", false}});
    EXPECT_EQ(state->phase.get(), P::error(std::nullopt));

    // Focus turns a finished result into idle; a focused host never gets a terminal phase.
    event("marlet.processing.completed", {{"transactionId", "tx-1"}});
    EXPECT_EQ(shown(), OverlayPresentation::processed("tx-1"));
    event("app.focus.changed", {{"isFocused", true}});
    EXPECT_EQ(state->phase.get(), P::idle());
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    // The host still has the focus, so a result arriving now ends as idle at once. The failed
    // status below takes the other route to a terminal phase and ends the same way.
    event("marlet.processing.completed", {{"transactionId", "tx-2"}});
    EXPECT_EQ(state->phase.get(), P::idle());
    event("marlet.status", {{"processingStatus", "ANALYZING_FAILED"}});
    EXPECT_EQ(state->phase.get(), P::idle());
    // Idle with the microphone busy: the prompt is the one screen shown over a focused host.
    mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
    EXPECT_EQ(shown(), OverlayPresentation::prompt());

    // Losing the focus changes no phase.
    state->phase.set(P::error("e"));
    event("app.focus.changed", {{"isFocused", false}});
    EXPECT_EQ(state->phase.get(), P::error("e"));
    EXPECT_EQ(shown(), OverlayPresentation::error("e"));
}

TEST_F(BridgeAppStateTest, FocusEventWithAMissingOrMistypedFlagUnfocuses) {
    const std::string missing = "app.focus.changed payload missing 'isFocused' field, defaulting to false";
    event("app.focus.changed", {{"isFocused", true}});
    EXPECT_TRUE(state->isElectronFocused());
    // The text "true" is not a boolean and counts as unfocused without a warning; the line about a
    // missing field is kept for a field that is absent. This case has to come first, as log lines
    // stay in the list once written.
    event("app.focus.changed", {{"isFocused", "true"}});
    EXPECT_FALSE(state->isElectronFocused());
    EXPECT_FALSE(hasLine(missing));
    // Focused again, so that the drop to false below is the effect of the empty payload and not a
    // leftover.
    event("app.focus.changed", {{"isFocused", true}});
    event("app.focus.changed", json::object());
    EXPECT_FALSE(state->isElectronFocused());
    EXPECT_TRUE(hasLine(missing));
}

TEST_F(BridgeAppStateTest, DiscardedSessionHidesWithoutADecision) {
    state->phase.set(P::recording(false));
    state->refreshOverlayVisibility();
    ASSERT_EQ(shown(), OverlayPresentation::recording());
    // A decision writes one such line. The count staying equal shows that the discard hides the
    // overlay itself and does not go through the decision.
    const size_t decisions = countLinesStartingWith("overlay visibility ");
    event("marlet.session.discarded");
    EXPECT_EQ(state->phase.get(), P::idle());
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    EXPECT_EQ(countLinesStartingWith("overlay visibility "), decisions);
}

TEST_F(BridgeAppStateTest, ReconnectRestartsATcpLinkOnlyAndLater) {
    // Called directly and not drained, so the restart can be seen waiting: 0 now, 1 once the
    // queued task has run.
    state->handleBridgeEvent("bridge.reconnect", json::object());
    EXPECT_EQ(link->restarts, 0);  // in a task of its own
    drain();
    EXPECT_EQ(link->restarts, 1);
    // A link over standard input and output is not restarted, so the counter stays at 1.
    link->stdio = true;
    event("bridge.reconnect");
    EXPECT_EQ(link->restarts, 1);
    // An event name with no handling of its own is still logged with its payload.
    event("some.other.event", {{"a", 1}});
    EXPECT_TRUE(hasLine("<- event some.other.event payload={\"a\":1}"));
}

TEST_F(BridgeAppStateTest, PresentationTelemetryOnlyOnAChangeOfKind) {
    mic({user("us.zoom", "Zoom")}, {user("us.zoom", "Zoom")});
    // Deciding again with the same result keeps the kind at prompt, so nothing is sent a second
    // time.
    state->refreshOverlayVisibility();
    // A second application takes the prompt over: still a prompt, nothing new to report.
    mic({user("us.zoom", "Zoom"), user("com.slack", "Slack")}, {user("com.slack", "Slack")});
    EXPECT_EQ(store.promptTriggeringApp.get(), "Slack");
    // The store now names Slack, but the one report sent still names Zoom, the application that
    // raised the prompt.
    EXPECT_EQ(link->telemetry("widget_prompt_shown"), std::vector<json>({{{"meeting_app", "Zoom"}}}));

    event("marlet.status", {{"processingStatus", "RECORDING"}, {"sessionId", "s1"}});
    event("marlet.status", {{"processingStatus", "ANALYZING"}, {"sessionId", "s1"}});
    // A repeated status leaves the kind unchanged. The same holds for the second completion: t2
    // replaces t1 within the processed kind, so only t1 is reported.
    event("marlet.status", {{"processingStatus", "ANALYZING"}, {"sessionId", "s1"}});
    event("marlet.processing.completed", {{"transactionId", "t1"}});
    event("marlet.processing.completed", {{"transactionId", "t2"}});
    event("marlet.error", {{"errorMessage", "boom"}});
    EXPECT_EQ(link->telemetry("widget_processing_shown"), std::vector<json>({{{"session_id", "s1"}}}));
    EXPECT_EQ(link->telemetry("widget_processed_shown"),
              std::vector<json>({{{"transaction_id", "t1"}, {"session_id", "s1"}}}));
    // The session id from the last status event is added to the later reports, here next to the
    // message.
    EXPECT_EQ(link->telemetry("widget_error_shown"),
              std::vector<json>({{{"error_message", "boom"}, {"session_id", "s1"}}}));
}

TEST_F(BridgeAppStateTest, ProcessingFallsBackToIdleAfter120SecondsWithoutADecision) {
    event("marlet.status", {{"processingStatus", "ANALYZING"}});
    ASSERT_EQ(shown(), OverlayPresentation::processing());
    // Decisions keep it alive: each one restarts the 120 s.
    for (int minute = 0; minute < 5; ++minute) {
        // Five steps of 60 s make 300 s in processing, well past the limit, but no gap between two
        // decisions reaches 120 s.
        advance(60'000);
        state->refreshOverlayVisibility();
    }
    // Measured from the last decision, 119,999 ms is still too early; one more millisecond makes
    // the full 120,000 and ends the phase.
    advance(119'999);
    EXPECT_EQ(state->phase.get(), P::processing());
    EXPECT_TRUE(link->telemetry("widget_processing_timeout").empty());
    advance(1);
    EXPECT_EQ(state->phase.get(), P::idle());
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    EXPECT_TRUE(hasLine("processing phase auto-reset after 120.0s timeout"));
    auto timeout = link->telemetry("widget_processing_timeout");
    ASSERT_EQ(timeout.size(), 1u);
    // The type is checked apart from the value, because an integer 120 would also read as 120.0
    // through get<double>.
    EXPECT_TRUE(timeout[0]["timeout_s"].is_number_float());
    EXPECT_EQ(timeout[0]["timeout_s"].get<double>(), 120.0);
    EXPECT_FALSE(state->hasProcessingTimer());
}

TEST_F(BridgeAppStateTest, ProcessingTimerIsDroppedWhenThePhaseLeavesProcessing) {
    event("marlet.status", {{"processingStatus", "ANALYZING"}});
    EXPECT_TRUE(state->hasProcessingTimer());
    // The completion takes the timer away at once. The 200 s that follow exceed the limit, and the
    // completed phase is still there, so no late timeout turns it into idle.
    event("marlet.processing.completed", {{"transactionId", "t"}});
    EXPECT_FALSE(state->hasProcessingTimer());
    advance(200'000);
    EXPECT_EQ(state->phase.get(), P::completed("t"));
    // The timer goes with its object.
    event("marlet.status", {{"processingStatus", "ANALYZING"}});
    // Destroyed with its timer running. The store lives on and keeps the processing screen after
    // 200 s, which shows that no timeout reached it; a timer that fired would have hidden it.
    state.reset();
    advance(200'000);
    EXPECT_EQ(shown(), OverlayPresentation::processing());
}
