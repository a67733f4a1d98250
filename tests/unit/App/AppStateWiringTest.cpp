// The delegate's side of the recording-phase state: host events, preference changes and microphone
// reports reach it on the main loop; the prompt query looks for the host's folder; URLs and activation.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "AppDelegate.h"
#include "QuietDesktop.h"
#include "Services/Recording/SileroVad.h"
#include "support/ScriptedCaptures.h"
#include "support/TempDir.h"

using namespace pill;
using nlohmann::json;

namespace {

// Drives a whole AppDelegate through its entry points on a main loop that the test pumps by hand.
// launch() builds it over a temporary folder, in-memory preferences and callbacks that only count
// or collect. The tests then send microphone reports, host events, URLs or activations, and read
// the outcome from the overlay state store, the collected output lines and the counters. A job
// posted to the loop has no effect until drain() runs, so report() is followed by drain() before
// anything is checked.
class AppStateWiringTest : public ::testing::Test {
protected:
    test::TempDir dir;
    InMemoryUserDefaults defaults;
    MainLoop mainLoop;
    // Guards `out`: printOut appends and count() reads under it, so a line printed on another
    // thread cannot race with the test.
    std::mutex mutex;
    std::vector<std::string> out;
    int terminations = 0;
    int unregistrations = 0;
    // Its environment holds plain pointers to the loop and the preferences above, so it must go
    // before they do.
    std::shared_ptr<AppDelegate> delegate;
    const MicUser zoom{"us.zoom.xos", "Zoom"};

    void launch() {
        AppDelegate::Environment env;
        env.arguments = {"/usr/bin/plovin-pill", "--localstore=" + (dir / "store").string(), "--bridge-port=9"};
        // Every lookup answers "unset", so variables of the machine running the tests cannot
        // change the outcome.
        env.environmentValue = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        env.directories = {dir.path().string(), (dir / "config").string(), (dir / "data").string()};
        env.defaults = &defaults;
        env.clock = &Clock::system();
        env.mainLoop = &mainLoop;
        env.terminate = [this] { ++terminations; };
        env.unregisterLoginItem = [this] {
            ++unregistrations;
            return LoginItem::Result{true, 0, ""};
        };
        // One object serves as both the capture factory and the access source, so the two cannot
        // disagree.
        auto captures = std::make_shared<test::ScriptedCaptureFactory>();
        env.captures = captures;
        env.access = captures;
        env.makeVad = [] { return std::make_unique<SileroVad>(std::filesystem::path(PILL_RESOURCE_DIR)); };
        env.watchWake = false;
        env.printOut = [this](std::string_view l) {
            std::lock_guard<std::mutex> g(mutex);
            out.emplace_back(l);
        };
        env.printErr = [](std::string_view) {};
        env.bridgeLog = [](BridgeLogStream, std::string_view) {};
        test::useQuietDesktop(env);
        delegate = std::make_shared<AppDelegate>(std::move(env));
        delegate->applicationDidFinishLaunching();
        // The monitor's first report (nobody, from an empty audio server view) lands before the test's own.
        delegate->micMonitor()->queue().sync([] {});
        // The empty job above waits its turn on the monitor's queue, so the first report is
        // already posted here when the loop is drained.
        drain();
    }

    ~AppStateWiringTest() override {
        // Null when a test ends before launch() has created it.
        if (delegate) delegate->applicationWillTerminate();
        delegate.reset();
    }

    // As the monitor's reports arrive: one main-loop job each.
    void report(const MicUserSet& current, const MicUserSet& added) {
        // Captured by value: the job runs at drain(), when the temporaries handed to report() are
        // gone.
        mainLoop.async([this, current, added] { delegate->handleMicUsersChanged(current, added); });
    }

    // Repeats until a pass finds nothing to run, so jobs posted by other jobs run too.
    void drain() {
        while (mainLoop.runPending()) {
        }
    }

    // Counts from launch onwards, start-up lines included, so a test that wants only its own lines
    // compares with an earlier count.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mutex);
        size_t n = 0;
        for (const auto& l : out)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

}  // namespace

TEST_F(AppStateWiringTest, AMissingHostFolderAtPromptTimeEndsTheHelperOnce) {
    // The preference names a folder that is not created, which is what makes it missing.
    defaults.set("host.applicationPath", (dir / "Pendrik").string());
    launch();
    EXPECT_EQ(terminations, 0);  // never looked at during start-up
    report({zoom}, {zoom});
    drain();
    const std::string missing =
        "Pendrik app missing at " + (dir / "Pendrik").string() + "; removing login item and terminating helper";
    EXPECT_EQ(count(missing), 1u);
    EXPECT_EQ(count("launch at login unregistered"), 1u);
    EXPECT_EQ(unregistrations, 1);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(delegate->overlayStateStore().presentation.get(), OverlayPresentation::hidden());

    // Later queries answer no without a second clean-up, even once the folder is back.
    std::filesystem::create_directory(dir / "Pendrik");
    // Slack is the newly added user, so this is a fresh reason to prompt and not a repeat of the
    // first report.
    report({zoom, MicUser{"com.slack", "Slack"}}, {MicUser{"com.slack", "Slack"}});
    drain();
    EXPECT_FALSE(delegate->validatePendrikHostAppBeforePrompt());
    EXPECT_EQ(count(missing), 1u);
    EXPECT_EQ(unregistrations, 1);
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppStateWiringTest, APresentHostFolderLetsThePromptThrough) {
    std::filesystem::create_directory(dir / "Pendrik");
    defaults.set("host.applicationPath", (dir / "Pendrik").string());
    launch();
    report({zoom}, {zoom});
    drain();
    EXPECT_EQ(delegate->overlayStateStore().presentation.get(), OverlayPresentation::prompt());
    // The prompt carries the display name, not the identifier "us.zoom.xos".
    EXPECT_EQ(delegate->overlayStateStore().promptTriggeringApp.get(), "Zoom");
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(count("Pendrik app missing at "), 0u);
}

TEST_F(AppStateWiringTest, HostEventsAndPreferenceChangesReachTheState) {
    launch();
    // Decided once at start-up and once more at the monitor's first report.
    EXPECT_EQ(count("overlay visibility "), 2u);
    // Handled inside the call: phase and presentation are checked without a drain.
    delegate->handleBridgeEvent("marlet.status", {{"processingStatus", "RECORDING"}, {"sessionId", "s1"}});
    EXPECT_EQ(delegate->appState().phase.get(), MarletPhase::recording(false));
    EXPECT_EQ(delegate->overlayStateStore().presentation.get(), OverlayPresentation::recording());

    // Names one preference only; the logged line still lists all three, with the other two true.
    // The phase stays as it was, yet the overlay goes from recording to hidden.
    delegate->handleElectronRequest("overlay.notificationPrefs.update", {{"meetingIsBeingRecorded", false}});
    drain();
    EXPECT_EQ(count("overlay notification prefs applied {\"joinVideoConferencingAndStartTranscribing\":true,"
                    "\"meetingIsBeingRecorded\":false,\"meetingIsSummarized\":true}"),
              1u);
    EXPECT_EQ(delegate->overlayStateStore().presentation.get(), OverlayPresentation::hidden());
}

TEST_F(AppStateWiringTest, TheActivationAfterAUrlDoesNotDecideAgainTheNextDoes) {
    launch();
    const size_t decisions = count("overlay visibility ");
    // One URL of the helper's own scheme among others is enough to make the next activation skip
    // its decision.
    delegate->openURLs({"https://example.com", "plovin-pill://toggle"});
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(count("overlay visibility "), decisions);
    // The skip is used up by one activation, so this one decides: decisions + 1.
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(count("overlay visibility "), decisions + 1);
    // A foreign URL alone earns no skip, so the activation after it decides too: decisions + 2.
    delegate->openURLs({"https://example.com"});
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(count("overlay visibility "), decisions + 2);
}

