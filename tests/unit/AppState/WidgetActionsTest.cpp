// The overlay's actions with the link up, down and failing; the duplicate-click guard; deep links, the
// host's activation and telemetry.
#include "BridgeAppStateFixture.h"

using namespace pill;
using namespace pill::test;

namespace {
const MicUser zoom = user("us.zoom.xos", "Zoom");
enum class Link { connected, failing, disconnected, none };
const char* name(Link l) {
    switch (l) {
        case Link::connected: return "connected";
        case Link::failing: return "failing";
        case Link::disconnected: return "disconnected";
        case Link::none: return "none";
    }
    return "";
}
}  // namespace

class WidgetActionsTest : public BridgeAppStateTest {
protected:
    // useLink itself leaves the log lines and opened links alone, so a test that loops must clear
    // them. Each call makes a new fake, whose recorded frames start empty, and hands it to the
    // state through configure().
    void useLink(Link l) {
        link = std::make_shared<FakeBridgeLink>();
        link->connected = l != Link::disconnected;
        link->sendResult = l == Link::connected;
        // For none the fake stays reachable through link though the state never gets it, so
        // queries on it are valid and find nothing.
        configure(l == Link::none ? nullptr : link);
    }
};

TEST_F(WidgetActionsTest, StartWithTheLinkUpDownAndFailing) {
    const std::string startLink = "ravlo://recording?command=start-recording&source=overlay";
    for (Link l : {Link::connected, Link::failing, Link::disconnected, Link::none}) {
        SCOPED_TRACE(name(l));
        // The guard against repeated clicks would drop a start less than 600 ms after the last
        // one, so each round begins 1000 ms later.
        clock.advance(1000);
        useLink(l);
        // The round before left Zoom dismissed. Reporting an empty microphone first ends that
        // dismissal, so the next report can prompt again.
        mic({}, {});
        mic({zoom}, {zoom});
        opener.opened.clear();
        lines.clear();
        link->frames.clear();
        state->startRecordingTapped("prompt_button");
        // The prompt is dismissed at once, before any send finished.
        EXPECT_EQ(shown(), OverlayPresentation::hidden());
        EXPECT_EQ(state->dismissedApps(), std::set<std::string>{"zoom"});
        // The send runs in a main-loop task and its result decides on the fallback, so the
        // outcomes are checked only after the loop is drained.
        drain();
        const json command = {{"trigger", "prompt_button"}, {"meeting_app", "Zoom"}};
        auto starts = link->events("recording.start");
        switch (l) {
            case Link::connected:
                ASSERT_EQ(starts.size(), 1u);
                EXPECT_EQ(starts[0].payload, command);
                EXPECT_TRUE(hasLine("-> event recording.start trigger=prompt_button"));
                EXPECT_TRUE(opener.opened.empty());
                EXPECT_TRUE(link->telemetry("widget_start_fallback").empty());
                break;
            case Link::failing:
                ASSERT_EQ(starts.size(), 1u);
                EXPECT_TRUE(hasLine("bridge send failed for recording.start; falling back to deep link"));
                EXPECT_EQ(link->telemetry("widget_start_fallback"),
                          std::vector<json>({{{"reason", "send_failed"}, {"trigger", "prompt_button"}}}));
                EXPECT_EQ(opener.opened, std::vector<std::string>{startLink});
                break;
            case Link::disconnected:
                // A start is not tried on a link known to be down; it goes straight to the deep
                // link. Pause, resume and stop differ: they are handed to the link regardless.
                EXPECT_TRUE(starts.empty());
                EXPECT_EQ(link->telemetry("widget_start_fallback"),
                          std::vector<json>({{{"reason", "bridge_disconnected"}, {"trigger", "prompt_button"}}}));
                EXPECT_EQ(opener.opened, std::vector<std::string>{startLink});
                EXPECT_FALSE(hasLine("bridge send failed for recording.start; falling back to deep link"));
                break;
            case Link::none:
                EXPECT_EQ(opener.opened, std::vector<std::string>{startLink});
                EXPECT_TRUE(link->frames.empty());  // telemetry has nowhere to go
                break;
        }
        EXPECT_EQ(link->telemetry("widget_start_clicked").size(), l == Link::none ? 0u : 1u);
        // A start is not a dismissal the user asked for.
        EXPECT_TRUE(link->telemetry("widget_prompt_dismissed").empty());
    }
}

// The opener's result is set to each kind of failure in turn. The log lines are checked without
// draining, since with the link down the deep link is opened inside the call.
TEST_F(WidgetActionsTest, DeepLinkFailuresAreOnlyLogged) {
    useLink(Link::disconnected);
    opener.result = UrlOpener::Result::notStarted;
    state->startRecordingTapped("prompt_button");
    EXPECT_TRUE(hasLine("failed to trigger recording start: deep link open returned false"));
    opener.result = UrlOpener::Result::invalidUrl;
    // 600 ms is the smallest gap the duplicate guard accepts. Without it the second start would be
    // dropped and the invalid link never tried.
    clock.advance(600);
    state->startRecordingTapped("prompt_button");
    EXPECT_TRUE(hasLine("failed to trigger recording start: invalid deep link"));
    state->emitMarletResultView(std::string("tx-9"));
    EXPECT_TRUE(hasLine("failed to open marlet result: invalid deep link transactionId=tx-9"));
    opener.result = UrlOpener::Result::notStarted;
    state->viewErrorTapped();
    EXPECT_TRUE(hasLine("failed to open marlet result: deep link open returned false transactionId=nil"));
}

TEST_F(WidgetActionsTest, PauseResumeAndStopWithTheLinkUpDownAndFailing) {
    struct Action {
        const char* event;
        std::function<void()> press;
    };
    const std::vector<Action> actions = {
        {"recording.pause", [this] { state->pauseRecording("overlay_button"); }},
        {"recording.resume", [this] { state->resumeRecording("overlay_button"); }},
        {"recording.stop", [this] { state->stopRecordingTapped("overlay_button"); }},
    };
    for (Link l : {Link::connected, Link::failing, Link::disconnected, Link::none}) {
        for (const auto& action : actions) {
            SCOPED_TRACE(std::string(name(l)) + " " + action.event);
            // Pause and resume share one duplicate window, so the clock moves between actions as
            // well as between link states.
            clock.advance(1000);
            useLink(l);
            lines.clear();
            action.press();
            EXPECT_TRUE(link->events(action.event).empty());  // sent in a main-loop task
            drain();
            // Every one is attempted while a client exists, and logged either way; none falls back.
            EXPECT_EQ(link->events(action.event).size(), l == Link::none ? 0u : 1u);
            if (l != Link::none) {
                EXPECT_EQ(link->events(action.event)[0].payload, json({{"trigger", "overlay_button"}, {"meeting_app", ""}}));
            }
            // The line is written in all four link states, even without a client, so it shows that
            // a press was handled, not that it was delivered.
            EXPECT_TRUE(hasLine(std::string("-> event ") + action.event + " trigger=overlay_button"));
            EXPECT_TRUE(opener.opened.empty());
        }
    }
}

// A repeat within 600 ms is dropped. Pause and resume count as repeats of each other, but a stop
// goes through right after a start or a pause.
TEST_F(WidgetActionsTest, DuplicateClickGuard) {
    struct Case {
        const char* first;
        const char* second;
        int64_t gapMs;
        bool secondAccepted;
    };
    const std::vector<Case> cases = {
        {"start", "start", 0, false},     {"start", "start", 300, false},  {"start", "start", 599, false},
        {"start", "start", 600, true},    {"pause", "pause", 300, false},  {"pause", "resume", 500, false},
        {"resume", "pause", 600, true},   {"pause", "stop", 100, true},    {"stop", "stop", 300, false},
        {"stop", "stop", 600, true},      {"start", "stop", 0, true},
    };
    auto press = [this](const std::string& what) {
        if (what == "start") state->startRecordingTapped("prompt_button");
        if (what == "pause") state->pauseRecording("overlay_button");
        if (what == "resume") state->resumeRecording("overlay_button");
        if (what == "stop") state->stopRecordingTapped("overlay_button");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second + " after " + std::to_string(c.gapMs) + " ms");
        clock.advance(10'000);
        useLink(Link::connected);
        press(c.first);
        clock.advance(c.gapMs);
        press(c.second);
        drain();
        const std::string second = c.second;
        const size_t sent = link->events("recording." + second).size();
        // Counts events with the second press's name, so the first press adds one only when both
        // are the same. Stop, stop at 300 ms gives 1 + 0 = 1; pause, resume at 500 ms gives 0 + 0
        // = 0; start, start at 600 ms gives 1 + 1 = 2.
        const size_t expected = (second == c.first ? 1u : 0u) + (c.secondAccepted ? 1u : 0u);
        EXPECT_EQ(sent, expected);
        if (!c.secondAccepted) {
            EXPECT_TRUE(hasLine("skipping duplicate " + second + " click"));
            if (second == "start") {
                EXPECT_EQ(link->telemetry("widget_session_start_blocked"),
                          std::vector<json>({{{"reason", "duplicate_click"}, {"trigger", "prompt_button"}}}));
                // Both presses are counted, and both dismiss the prompt.
                EXPECT_EQ(link->telemetry("widget_start_clicked").size(), 2u);
            } else {
                EXPECT_EQ(link->telemetry("widget_control_blocked"),
                          std::vector<json>({{{"action", second}, {"reason", "duplicate_click"},
                                              {"trigger", "overlay_button"}}}));
            }
        }
        // The log outlives the link made for each case. Left in place, a skipped line from one
        // case would satisfy the check of a later one.
        lines.clear();
    }
}

// The epoch goes back an hour and 600 ms then pass, so a guard reading wall time would see minus
// 3,599,400 ms and treat the second stop as a repeat. Both must be sent, which needs elapsed time
// from a clock that does not step.
TEST_F(WidgetActionsTest, TheGuardIgnoresAWallClockSteppedBack) {
    useLink(Link::connected);
    state->stopRecordingTapped("overlay_button");
    clock.stepEpoch(-3'600'000);
    clock.advance(600);
    state->stopRecordingTapped("overlay_button");
    drain();
    EXPECT_EQ(link->events("recording.stop").size(), 2u);
}

// Closing hides the overlay in each phase listed, but only an idle close counts as refusing the
// prompt, with telemetry and a remembered dismissal. Recording goes on as the phase; processing,
// error and completed fall back to idle.
TEST_F(WidgetActionsTest, DismissByPhase) {
    struct Case {
        MarletPhase phase;
        MarletPhase after;
        bool telemetry;
        bool recordsDismissal;
    };
    const std::vector<Case> cases = {
        {MarletPhase::idle(), MarletPhase::idle(), true, true},
        {MarletPhase::recording(true), MarletPhase::recording(true), false, false},
        {MarletPhase::processing(), MarletPhase::idle(), false, false},
        {MarletPhase::error("e"), MarletPhase::idle(), false, false},
        {MarletPhase::completed("t"), MarletPhase::idle(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase.logText());
        // The idle case leaves Zoom dismissed. The empty report clears that, or the later cases
        // would find the old entry and fail the count of 0.
        mic({}, {});
        mic({zoom}, {zoom});
        link->frames.clear();
        state->phase.set(c.phase);
        state->refreshOverlayVisibility();
        state->dismissOverlayPrompt("close_button");
        EXPECT_EQ(state->phase.get(), c.after);
        EXPECT_EQ(shown(), OverlayPresentation::hidden());
        EXPECT_EQ(link->telemetry("widget_prompt_dismissed").size(), c.telemetry ? 1u : 0u);
        EXPECT_EQ(state->dismissedApps().count("zoom"), c.recordsDismissal ? 1u : 0u);
    }
}

TEST_F(WidgetActionsTest, DisableAndResetApps) {
    useLink(Link::connected);
    mic({zoom}, {zoom});
    link->frames.clear();
    state->disablePromptForApp("Zoom");
    EXPECT_TRUE(disabled.isDisabled("Zoom"));
    EXPECT_EQ(link->telemetryNames(), (std::vector<std::string>{"widget_app_disabled", "widget_prompt_dismissed"}));
    EXPECT_EQ(link->telemetry("widget_app_disabled")[0], json({{"meeting_app", "Zoom"}}));
    EXPECT_EQ(link->telemetry("widget_prompt_dismissed")[0], json({{"reason", "app_disabled"}, {"meeting_app", "Zoom"}}));
    EXPECT_EQ(state->dismissedApps(), std::set<std::string>{"zoom"});
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    // The count taken before the reset must be the same after it: a reset makes no new visibility
    // decision, so the prompt is not brought back on the spot.
    const size_t decisions = countLinesStartingWith("overlay visibility ");
    state->resetDisabledPromptApps();
    EXPECT_FALSE(disabled.isDisabled("Zoom"));
    EXPECT_EQ(link->telemetry("widget_disabled_apps_reset"), std::vector<json>({json::object()}));
    EXPECT_EQ(countLinesStartingWith("overlay visibility "), decisions);
}

// The event is sent whatever becomes of the activation, which is a separate step that may be
// skipped or refused.
TEST_F(WidgetActionsTest, OpenAppActivatesTheHostAndReportsTheScreen) {
    struct Case {
        const char* name;
        std::vector<RunningApplication> running;
        int activePid;
        bool activateResult;
        std::vector<int> activated;
        bool failureLine;
    };
    // Pid 77 has a path in the host's directory but no names, and must be passed over in favour of
    // 41. With 41 already active no request is made. An activePid of 0 matches neither process.
    const std::vector<Case> cases = {
        {"host not running", {}, 0, true, {}, false},
        {"host in the background", {{41, "pendrik", "Pendrik", "/opt/Pendrik/pendrik"}, {77, {}, {}, "/opt/Pendrik/x"}},
         0, true, {41}, false},
        {"host already active", {{41, "pendrik", "Pendrik", "/opt/Pendrik/pendrik"}}, 41, true, {}, false},
        {"activation refused", {{41, "pendrik", "Pendrik", "/opt/Pendrik/pendrik"}}, 0, false, {41}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useLink(Link::connected);
        lines.clear();
        hostApps = c.running;
        activator.activePid = c.activePid;
        activator.activateResult = c.activateResult;
        activator.activated.clear();
        state->phase.set(MarletPhase::processing());
        state->refreshOverlayVisibility();
        state->openMainAppTapped();
        drain();
        EXPECT_EQ(activator.activated, c.activated);
        EXPECT_EQ(hasLine("activate Electron host failed bid=pendrik"), c.failureLine);
        auto open = link->events("overlay.open.app");
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].payload, json({{"widget_state", "processing"}}));
        EXPECT_TRUE(hasLine("-> event overlay.open.app"));
    }
}

TEST_F(WidgetActionsTest, ResultViewAndViewError) {
    useLink(Link::connected);
    event("marlet.processing.completed", {{"transactionId", "tx-1"}});
    ASSERT_EQ(shown(), OverlayPresentation::processed("tx-1"));
    const size_t decisions = countLinesStartingWith("overlay visibility ");
    // The phase, the overlay and the deep link are settled inside the call, before the drain; the
    // event is looked for after it. Unlike a start, this opens the deep link even though the link
    // is up.
    state->emitMarletResultView(std::nullopt);
    EXPECT_EQ(state->phase.get(), MarletPhase::idle());
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    EXPECT_EQ(opener.opened, std::vector<std::string>{"ravlo://"});
    drain();
    auto view = link->events("marlet.result.view");
    ASSERT_EQ(view.size(), 1u);
    EXPECT_TRUE(view[0].payload["transactionId"].is_null());
    EXPECT_TRUE(hasLine("-> event marlet.result.view transactionId=nil"));
    // Closing the processed screen is not a prompt dismissal.
    EXPECT_TRUE(link->telemetry("widget_prompt_dismissed").empty());

    event("marlet.error", {{"errorMessage", "upload failed"}});
    state->viewErrorTapped();
    drain();
    EXPECT_EQ(state->phase.get(), MarletPhase::idle());
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    EXPECT_EQ(link->telemetry("widget_view_error_clicked").size(), 1u);
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"ravlo://", "ravlo://"}));
    EXPECT_EQ(link->events("marlet.result.view").size(), 1u);  // no event of its own
    EXPECT_EQ(countLinesStartingWith("overlay visibility "), decisions + 1);  // the error event's decision only
}

// The id follows the latest status message: one without sessionId clears it, one with it sets it
// even when the status is READY.
TEST_F(WidgetActionsTest, TelemetryCarriesTheSessionIdWhileOneIsKnown) {
    useLink(Link::connected);
    event("marlet.status", {{"processingStatus", "RECORDING"}, {"sessionId", "sess-1"}});
    state->pauseRecording("overlay_button");
    // Blocked presses serve as the probe, as their telemetry can be read without a drain. This
    // pause comes at the same instant as the first and is dropped.
    state->pauseRecording("overlay_button");
    EXPECT_EQ(link->telemetry("widget_control_blocked").back()["session_id"], "sess-1");
    event("marlet.status", {{"processingStatus", "READY"}});
    // The clock has not moved and resume shares the window of pause, so this press is blocked too
    // and gives telemetry to inspect.
    state->resumeRecording("overlay_button");
    EXPECT_FALSE(link->telemetry("widget_control_blocked").back().contains("session_id"));
    event("marlet.status", {{"processingStatus", "READY"}, {"sessionId", "sess-2"}});
    state->disablePromptForApp("Zoom");
    EXPECT_EQ(link->telemetry("widget_app_disabled").back(), json({{"meeting_app", "Zoom"}, {"session_id", "sess-2"}}));
}

TEST_F(WidgetActionsTest, StartWhileTheHostRecordsStillSendsIt) {
    useLink(Link::connected);
    event("marlet.status", {{"processingStatus", "RECORDING"}});
    state->startRecordingTapped("prompt_button");
    drain();
    EXPECT_EQ(link->events("recording.start").size(), 1u);
    EXPECT_EQ(state->phase.get(), MarletPhase::recording(false));
}

TEST_F(WidgetActionsTest, SendsThatFinishAfterTheStateIsGoneDoNothing) {
    useLink(Link::connected);
    state->stopRecordingTapped("overlay_button");
    // The stop has only queued its send when the state is destroyed. The queued task must cope
    // with its owner being gone, and neither send nor log.
    state.reset();
    drain();
    EXPECT_TRUE(link->events("recording.stop").empty());
    EXPECT_FALSE(hasLine("-> event recording.stop trigger=overlay_button"));
}
