// Microphone users: the trigger, dismissals, the usage event, the status request, telemetry and the
// stop when the meeting lets go of the microphone.
#include "BridgeAppStateFixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Platform/DesktopEntryIndex.h"
#include "Platform/ProcRunningApplications.h"
#include "Services/HostLink/BridgeEnvelope.h"
#include "Services/HostLink/BridgeFrame.h"
#include "Services/MacMicrophoneUsageMonitor.h"
#include "support/MonitorFakes.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;

namespace {
const MicUser zoom = user("us.zoom.xos", "Zoom");
const MicUser slack = user("com.tinyspeck.slackmacgap", "Slack");
const MicUser teams = user("com.microsoft.teams", "Microsoft Teams");
}  // namespace

TEST_F(BridgeAppStateTest, AMeetingAppTakesTheMicrophone) {
    mic({zoom}, {zoom});
    EXPECT_EQ(state->triggeringAppName(), "Zoom");
    EXPECT_EQ(shown(), OverlayPresentation::prompt());
    EXPECT_EQ(store.promptTriggeringApp.get(), "Zoom");
    EXPECT_EQ(link->telemetry("meeting_mic_acquired"), std::vector<json>({{{"meeting_app", "Zoom"}}}));
    auto usage = link->events("microphone.usage.changed");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].payload, json({{"isInUse", true}, {"source", "microphone"}}));
    EXPECT_TRUE(hasLine("-> event microphone.usage.changed isInUse=true"));
    // The usage event leaves before the status request that follows it.
    EXPECT_EQ(link->sequence(),
              (std::vector<std::string>{"post meeting_mic_acquired", "post widget_prompt_shown",
                                        "event microphone.usage.changed", "request marlet.getStatus"}));
}

TEST_F(BridgeAppStateTest, TriggerChoiceTable) {
    struct Step {
        MicUserSet current;
        MicUserSet added;
    };
    struct Case {
        const char* name;
        std::vector<std::string> disabledNames;
        bool recording;
        std::vector<Step> steps;
        std::optional<std::string> trigger;
    };
    const std::vector<Case> cases = {
        {"two arrive together: smallest id", {}, false, {{{zoom, slack}, {zoom, slack}}}, "Slack"},
        {"two arrive, smallest disabled: the other", {"Slack"}, false, {{{zoom, slack}, {zoom, slack}}}, "Zoom"},
        {"a newcomer takes over", {}, false, {{{zoom}, {zoom}}, {{zoom, teams}, {teams}}}, "Microsoft Teams"},
        {"a disabled newcomer leaves the trigger", {"Microsoft Teams"}, false,
         {{{zoom}, {zoom}}, {{zoom, teams}, {teams}}}, "Zoom"},
        {"the trigger leaves: smallest remaining id", {}, false,
         {{{zoom}, {zoom}}, {{zoom, slack, teams}, {slack, teams}}, {{zoom, teams}, {}}}, "Microsoft Teams"},
        {"the trigger leaves, remaining disabled but one", {"Microsoft Teams"}, false,
         {{{zoom}, {zoom}}, {{zoom, slack, teams}, {slack, teams}}, {{zoom, teams}, {}}}, "Zoom"},
        {"all disabled: the first by id all the same", {"Zoom", "Slack"}, false,
         {{{zoom, slack}, {zoom, slack}}}, "Slack"},
        {"while the host records nothing moves the trigger", {}, true,
         {{{zoom}, {zoom}}, {{zoom, slack}, {slack}}, {{slack}, {}}}, std::nullopt},
        {"microphone free: no trigger", {}, false, {{{zoom}, {zoom}}, {{}, {}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mic({}, {});
        defaults.remove(DisabledAppsPreferencesStore::key);
        for (const auto& name : c.disabledNames) disabled.disable(name);
        state->phase.set(c.recording ? MarletPhase::recording(false) : MarletPhase::idle());
        for (const auto& step : c.steps) mic(step.current, step.added);
        EXPECT_EQ(state->triggeringAppName(), c.trigger);
    }
}

TEST_F(BridgeAppStateTest, AllDisabledUsersNameTheFirstButThePromptStaysHidden) {
    disabled.disable("Zoom");
    disabled.disable("Slack");
    mic({zoom, slack}, {});
    EXPECT_EQ(state->triggeringAppName(), "Slack");
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    // Acquired lists everybody, sorted by name.
    EXPECT_EQ(link->telemetry("meeting_mic_acquired"), std::vector<json>({{{"meeting_app", "Slack, Zoom"}}}));
}

TEST_F(BridgeAppStateTest, ChangesWithoutAFlipSendNoUsageEventAndOnlyNewcomersAskForTheStatus) {
    mic({zoom}, {zoom});
    mic({zoom, slack}, {slack});
    mic({slack}, {});
    EXPECT_EQ(link->events("microphone.usage.changed").size(), 1u);
    EXPECT_EQ(link->requestTimeouts.size(), 2u);
    EXPECT_EQ(link->telemetry("meeting_mic_acquired").size(), 1u);
    EXPECT_TRUE(link->telemetry("meeting_mic_released").empty());
    mic({}, {});
    auto usage = link->events("microphone.usage.changed");
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[1].payload["isInUse"], false);
    EXPECT_TRUE(hasLine("-> event microphone.usage.changed isInUse=false"));
    EXPECT_EQ(link->telemetry("meeting_mic_released"), std::vector<json>({{{"meeting_app", "Slack"}}}));
    EXPECT_EQ(link->requestTimeouts.size(), 2u);
    // A report of a free microphone while it already was free flips nothing.
    mic({}, {});
    EXPECT_EQ(link->events("microphone.usage.changed").size(), 2u);
    EXPECT_EQ(link->telemetry("meeting_mic_released").size(), 1u);
}

TEST_F(BridgeAppStateTest, DismissalsLastWhileTheDismissedAppKeepsTheMicrophone) {
    mic({zoom}, {zoom});
    state->dismissOverlayPrompt("close_button");
    EXPECT_EQ(state->dismissedApps(), std::set<std::string>{"zoom"});
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    // Slack arrives: a prompt for Slack; Zoom's dismissal stays while Zoom is there.
    mic({zoom, slack}, {slack});
    EXPECT_EQ(shown(), OverlayPresentation::prompt());
    EXPECT_EQ(state->dismissedApps(), std::set<std::string>{"zoom"});
    // Slack goes: the trigger falls back to Zoom, still dismissed.
    mic({zoom}, {});
    EXPECT_EQ(state->triggeringAppName(), "Zoom");
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    // Zoom stops and comes back: the dismissal is forgotten.
    mic({}, {});
    EXPECT_TRUE(state->dismissedApps().empty());
    mic({zoom}, {zoom});
    EXPECT_EQ(shown(), OverlayPresentation::prompt());
}

TEST_F(BridgeAppStateTest, DismissalPruningTable) {
    struct Case {
        const char* name;
        MicUserSet current;
        std::set<std::string> kept;
    };
    // Dismissed before the change: "zoom", "slack" and the empty key.
    const std::vector<Case> cases = {
        {"both still there", {zoom, slack}, {"", "zoom", "slack"}},
        {"one left", {slack, teams}, {"", "slack"}},
        {"names matched trimmed and in any case", {user("a", "  ZOOM\n"), user("b", "x")}, {"", "zoom"}},
        {"microphone free", {}, {}},
    };
    const MicUser noName = user("noname", " ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mic({}, {});
        mic({zoom}, {zoom});
        state->dismissOverlayPrompt("close_button");
        mic({zoom, slack}, {slack});
        state->dismissOverlayPrompt("close_button");
        // A prompt for an application without a usable name is dismissed under the empty key.
        mic({zoom, slack, noName}, {noName});
        state->dismissOverlayPrompt("close_button");
        EXPECT_EQ(link->telemetry("widget_prompt_dismissed").back()["meeting_app"], " ");
        ASSERT_EQ(state->dismissedApps(), (std::set<std::string>{"", "zoom", "slack"}));

        mic(c.current, {});
        EXPECT_EQ(state->dismissedApps(), c.kept);
    }
}

TEST_F(BridgeAppStateTest, TheEmptyDismissalKeyHoldsEveryPromptBackUntilTheMicrophoneIsFree) {
    mic({user("noname", "")}, {user("noname", "")});
    state->dismissOverlayPrompt("close_button");
    EXPECT_EQ(link->telemetry("widget_prompt_dismissed").back()["meeting_app"], "");
    mic({user("noname", ""), zoom}, {zoom});
    EXPECT_EQ(state->triggeringAppName(), "Zoom");
    EXPECT_EQ(shown(), OverlayPresentation::hidden());
    mic({}, {});
    mic({zoom}, {zoom});
    EXPECT_EQ(shown(), OverlayPresentation::prompt());
}

TEST_F(BridgeAppStateTest, ADismissalThatComesOnceTheMicrophoneIsFreeHoldsNoLaterPromptBack) {
    // A prompt's countdown or close button can act a moment after its application let the microphone go
    // (the screen is still fading out): there is nothing left to dismiss, and the next meeting is asked.
    mic({zoom}, {zoom});
    mic({}, {});
    state->dismissOverlayPrompt("auto_timeout");
    EXPECT_TRUE(state->dismissedApps().empty());
    mic({slack}, {slack});
    EXPECT_EQ(shown(), OverlayPresentation::prompt());
}

TEST_F(BridgeAppStateTest, ReleaseWhileRecordingOrWithAPendingStartSendsOneStop) {
    struct Case {
        const char* name;
        MarletPhase phase;
        bool pendingStart;
        bool stop;
    };
    const std::vector<Case> cases = {
        {"recording", MarletPhase::recording(false), false, true},
        {"paused", MarletPhase::recording(true), false, true},
        {"pending start", MarletPhase::idle(), true, true},
        {"idle", MarletPhase::idle(), false, false},
        {"processing", MarletPhase::processing(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(10'000);  // past the previous case's guard
        mic({}, {});
        state->phase.set(MarletPhase::idle());
        link->frames.clear();
        link->pendingRequests.clear();
        mic({zoom}, {zoom});
        if (c.pendingStart) {
            link->answer(json{{"processingStatus", "READY"}, {"hasPendingStartCommand", true},
                              {"pendingStartCommandCount", 1}});
            drain();
            ASSERT_TRUE(state->hasPendingStartCommand());
        }
        state->phase.set(c.phase);
        mic({}, {});
        auto stops = link->events("recording.stop");
        ASSERT_EQ(stops.size(), c.stop ? 1u : 0u);
        if (c.stop) {
            // The stop names the application that let go of the microphone, although the trigger is cleared.
            EXPECT_EQ(stops[0].payload, json({{"trigger", "mic_released"}, {"meeting_app", "Zoom"}}));
            EXPECT_TRUE(hasLine("-> event recording.stop trigger=mic_released"));
            // The usage event goes first.
            EXPECT_EQ(link->eventNames().back(), "recording.stop");
        }
        EXPECT_FALSE(state->hasPendingStartCommand());
        EXPECT_EQ(state->pendingStartCommandCount(), 0);
        EXPECT_EQ(link->telemetry("meeting_mic_released"), std::vector<json>({{{"meeting_app", "Zoom"}}}));
        EXPECT_EQ(shown(), c.phase.isRecording() ? OverlayPresentation::recording()
                           : c.phase == MarletPhase::processing() ? OverlayPresentation::processing()
                                                                  : OverlayPresentation::hidden());
    }
}

TEST_F(BridgeAppStateTest, TwoReleasesUnderTheGuardGiveOneStop) {
    mic({zoom}, {zoom});
    event("marlet.status", {{"processingStatus", "RECORDING"}, {"sessionId", "s1"}});
    mic({}, {});
    clock.advance(200);
    mic({zoom}, {zoom});
    clock.advance(200);
    mic({}, {});
    EXPECT_EQ(link->events("recording.stop").size(), 1u);
    EXPECT_EQ(link->telemetry("widget_control_blocked"),
              std::vector<json>({{{"action", "stop"}, {"reason", "duplicate_click"}, {"trigger", "mic_released"},
                                  {"session_id", "s1"}}}));
    EXPECT_FALSE(state->hasPendingStartCommand());
    clock.advance(600);
    mic({zoom}, {zoom});
    mic({}, {});
    EXPECT_EQ(link->events("recording.stop").size(), 2u);
}

TEST_F(BridgeAppStateTest, ANewMeetingClearsTheHostsHeldStart) {
    mic({zoom}, {zoom});
    link->answer(json{{"processingStatus", "READY"}, {"hasPendingStartCommand", true}, {"pendingStartCommandCount", 3}});
    drain();
    ASSERT_EQ(state->pendingStartCommandCount(), 3);
    mic({zoom, slack}, {slack});  // not a new meeting: the held start stays
    EXPECT_EQ(state->pendingStartCommandCount(), 3);
    state->phase.set(MarletPhase::processing());
    mic({}, {});  // the release clears it (and sends a stop, since a start was held)
    EXPECT_EQ(link->events("recording.stop").size(), 1u);
    EXPECT_EQ(state->pendingStartCommandCount(), 0);
}

// A desktop entry's Name need not be UTF-8 (a Latin-1 "Café" in an old or hand-written entry), and an
// application whose stream declares no name of its own is named by it. Its name reaches the prompt and the
// host as text the link can send, with U+FFFD for what is not UTF-8: the stop sent when it lets go of the
// microphone is not lost.
TEST_F(BridgeAppStateTest, AMeetingAppNamedByAnEntryThatIsNotUtf8IsStoppedAllTheSame) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    fs::create_directories(dir / "applications");
    std::ofstream(dir / "applications" / "org.rig.Meet.desktop")
        << "[Desktop Entry]\nType=Application\nName=Caf\xE9 Meet\nExec=" << fs::canonical("/proc/self/exe").string()
        << "\n";
    auto applications = std::make_shared<ProcRunningApplications>(
        std::make_shared<DesktopEntryIndex>(std::vector<fs::path>{dir / "applications"}, ""), "/proc");
    auto processes = std::make_shared<FakeAudioProcesses>();
    processes->set({recording(std::nullopt, getpid())});
    MacMicrophoneUsageMonitor::Identity identity;
    identity.ownPid = 1;  // this test process stands in for the meeting app
    MacMicrophoneUsageMonitor monitor(processes, applications, identity, clock, [](std::string_view) {});
    const MicUserSet users = monitor.thirdPartyMicUsers();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.begin()->displayName, "Caf\xEF\xBF\xBD Meet");

    mic(users, users);
    state->phase.set(MarletPhase::recording(false));
    mic({}, {});
    auto stops = link->events("recording.stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].payload, json({{"trigger", "mic_released"}, {"meeting_app", "Caf\xEF\xBF\xBD Meet"}}));
    EXPECT_TRUE(BridgeFrame::encode(BridgeEnvelope::event("recording.stop", stops[0].payload, 0)))
        << "the link cannot send the stop";
}
