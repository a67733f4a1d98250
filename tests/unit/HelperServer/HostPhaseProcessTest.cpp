// The helper binary end to end for the host's recording phase and the overlay decision: the test host's
// events and its answer to "marlet.getStatus" drive what the overlay state store shows (its log line),
// and a stand-in meeting application (parec with an application name) takes and frees the microphone on
// the private PulseAudio server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestHostConnection.h"
#include "TestHostProcess.h"
#include "TestHostTcpListener.h"
#include "support/AudioServerTest.h"
#include "support/HelperFolders.h"
#include "support/PulseRig.h"
#include "support/StandInMeetingApp.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;
using testhost::Json;

// Shared setup for the tests that follow the host's phase. Both helpers depend on timing: the
// settings must be on disk before a helper process is started, and telemetry is awaited on a link
// that is already connected.
class HostPhaseProcess : public HelperProcessTest {
protected:
    // The helper's settings, written before it starts: where the host is installed.
    void setHostFolder(const std::filesystem::path& folder) {
        // An output file stream does not create missing parent folders, so without this step the
        // settings would silently not be written.
        std::filesystem::create_directories(home / "config" / "plovin-pill");
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a helper started afterwards reads the complete file.
        std::ofstream(home / "config" / "plovin-pill" / "user-defaults.json")
            << Json{{"host.applicationPath", folder.string()}}.dump();
    }

    // Waits for one overlay telemetry event. They all share the frame name "overlay.telemetry", so
    // the wanted one is picked by the name inside its payload; the result is empty if none arrives
    // within `t`.
    static std::optional<Json> telemetry(testhost::Connection& c, const std::string& name, std::chrono::milliseconds t) {
        return c.waitFor(
            [&](const Json& f) {
                // The payload is looked into only after kind and name have matched, since other
                // frames need not carry one.
                return f.value("kind", "") == "event" && f.value("name", "") == "overlay.telemetry" &&
                       f["payload"].value("name", "") == name;
            },
            t);
    }
};

// Walks one session through its phases over standard input/output. Each log line is awaited before
// the next event goes out, so every phase is seen on its own.
TEST_F(HostPhaseProcess, HostEventsDriveWhatTheOverlayShows) {
    testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    ASSERT_TRUE(helper.waitForStderr("NativeBridge connected (stdio)", 10s)) << helper.stderrText();
    auto& link = helper.connection();

    // Lower case here, "RECORDING" in the microphone test: both spellings must lead to
    // next=recording.
    link.sendEvent("marlet.status", Json{{"processingStatus", "recording"}, {"sessionId", "s-1"}});
    EXPECT_TRUE(helper.waitForStderr("[MacHelper] overlay presentation source=bridge-app-state next=recording", 5s))
        << helper.stderrText();
    link.sendEvent("marlet.status", Json{{"processingStatus", "ANALYZING"}, {"sessionId", "s-1"}});
    EXPECT_TRUE(helper.waitForStderr("[MacHelper] overlay presentation source=bridge-app-state next=processing", 5s));
    // The telemetry must carry the session id of the status event that caused it, here "s-1".
    auto shown = telemetry(link, "widget_processing_shown", 5s);
    ASSERT_TRUE(shown) << helper.stderrText();
    EXPECT_EQ((*shown)["payload"]["properties"], Json({{"session_id", "s-1"}}));
    link.sendEvent("marlet.processing.completed", Json{{"transactionId", "tx-7"}});
    EXPECT_TRUE(
        helper.waitForStderr("[MacHelper] overlay presentation source=bridge-app-state next=processed(tx-7)", 5s));
    link.sendEvent("app.focus.changed", Json{{"isFocused", true}});
    EXPECT_TRUE(helper.waitForStderr("[MacHelper] overlay presentation source=bridge-app-state next=hidden", 5s));
    // Only frames on the host's stream, although every line above was logged meanwhile.
    EXPECT_FALSE(link.sawBadFrame());

    helper.closeStdin();
    auto status = helper.waitExit(5s);
    ASSERT_TRUE(status);
    // The exit code means something only after a normal exit, so WIFEXITED is tested first; a
    // helper killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The listener exists before the helper because its port goes on the command line. The order must
// close the first connection, and the same process must then dial in a second time.
TEST_F(HostPhaseProcess, ReconnectOrderRestartsATcpLink) {
    testhost::TcpListener listener;
    testhost::Process helper(helperBinary(),
                             {"--bridge-port=" + std::to_string(listener.port()), "--localstore=" + store()},
                             testhost::Process::Options{true});
    auto first = listener.accept(10s);
    ASSERT_TRUE(first) << helper.stderrText();
    first->sendEvent("bridge.reconnect");
    EXPECT_TRUE(first->waitClosed(5s));
    auto second = listener.accept(10s);
    ASSERT_TRUE(second) << helper.stderrText();
    // A TCP helper has no input stream to close as its end signal here, so it is ended by SIGTERM;
    // only the fact that it exits is checked, not its status.
    helper.kill(SIGTERM);
    EXPECT_TRUE(helper.waitExit(5s));
}

TEST_F(HostPhaseProcess, AMeetingAppTakesAndFreesTheMicrophoneWhileTheHostRecords) {
    // The configured folder has to exist, or the helper would end itself when the microphone is
    // taken instead of asking the host.
    std::filesystem::create_directories(home / "Pendrik");
    setHostFolder(home / "Pendrik");
    testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    ASSERT_TRUE(helper.waitForStderr("NativeBridge connected (stdio)", 10s)) << helper.stderrText();
    auto& link = helper.connection();
    // Installed before the meeting application starts, because taking the microphone is what makes
    // the helper ask. Requests with other names get no answer from here.
    link.setRequestResponder([](const Json& request) -> std::optional<Json> {
        if (request.value("name", "") != "marlet.getStatus") return std::nullopt;
        // The answer repeats the request's id, which ties it to the question.
        return testhost::Connection::makeResponse(request["id"].get<std::string>(), true,
                                                  Json{{"processingStatus", "RECORDING"}, {"sessionId", "s-2"}});
    });

    auto meeting = std::make_unique<StandInMeetingApp>(rig().server());
    auto acquired = telemetry(link, "meeting_mic_acquired", 10s);
    ASSERT_TRUE(acquired) << helper.stderrText();
    // Kept from the telemetry and compared with the stop event below, so both must name the same
    // application whatever that name is.
    const std::string appName = (*acquired)["payload"]["properties"]["meeting_app"];
    auto usage = link.waitForEvent("microphone.usage.changed", 5s);
    ASSERT_TRUE(usage);
    EXPECT_EQ((*usage)["payload"], Json({{"isInUse", true}, {"source", "microphone"}}));
    // The usage event is on the stream before the status request.
    auto request = link.waitForKind("request", 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["name"], "marlet.getStatus");
    EXPECT_TRUE(helper.waitForStderr("[MacHelper] <- response marlet.getStatus", 5s));
    // The host's answer says it is already recording, so the overlay goes to the recording state
    // rather than to a prompt.
    EXPECT_TRUE(helper.waitForStderr("[MacHelper] overlay presentation source=bridge-app-state next=recording", 5s));
    link.sendEvent("marlet.status", Json{{"processingStatus", "RECORDING_PAUSED"}, {"sessionId", "s-2"}});
    // The host link and the audio server are separate channels with no order between them. Waiting
    // for this line makes sure the pause has arrived before the microphone is freed, so the stop
    // is tested from the paused state.
    EXPECT_TRUE(helper.waitForStderr("[MacHelper] <- event marlet.status", 5s));

    meeting->stop();
    auto stop = link.waitForEvent("recording.stop", 10s);
    ASSERT_TRUE(stop) << helper.stderrText();
    EXPECT_EQ((*stop)["payload"], Json({{"trigger", "mic_released"}, {"meeting_app", appName}}));
    helper.closeStdin();
    EXPECT_TRUE(helper.waitExit(5s));
}

// The folder check belongs to the moment a prompt would be offered: the helper starts and
// registers its login item despite the missing folder, and ends only once a meeting application
// takes the microphone.
TEST_F(HostPhaseProcess, AMissingHostFolderAtPromptTimeEndsTheHelperAndItsLoginItem) {
    setHostFolder(home / "Pendrik");  // not there
    testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    ASSERT_TRUE(helper.waitForStderr("NativeBridge connected (stdio)", 10s)) << helper.stderrText();
    const auto autostart = home / "config" / "autostart" / "plovin-pill.desktop";
    EXPECT_TRUE(std::filesystem::exists(autostart));
    // Nothing is looked at before a prompt could be offered.
    EXPECT_FALSE(helper.waitExit(300ms));

    // Stays in scope to the end of the test, so the second helper below starts with the microphone
    // already taken.
    StandInMeetingApp meeting(rig().server());
    auto status = helper.waitExit(10s);
    ASSERT_TRUE(status) << helper.stderrText();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string line = "[MacHelper] Pendrik app missing at " + (home / "Pendrik").string() +
                             "; removing login item and terminating helper";
    EXPECT_NE(helper.stderrText().find(line), std::string::npos) << helper.stderrText();
    EXPECT_NE(helper.stderrText().find("[MacHelper] launch at login unregistered"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(autostart));

    // With the folder there, the decision goes on to the prompt.
    std::filesystem::create_directories(home / "Pendrik");
    // Uses the same settings file and store as the first run; the folder is the difference that
    // turns the exit into a prompt.
    testhost::Process again(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    EXPECT_TRUE(again.waitForStderr("[MacHelper] overlay presentation source=bridge-app-state next=prompt", 10s))
        << again.stderrText();
    again.closeStdin();
    EXPECT_TRUE(again.waitExit(5s));
}
