// The delegate's side of the overlay panel: created once at start-up over the core's state, toggled by the
// helper's own URLs, hidden when the owner or the host goes (before the helper ends) and at termination,
// then released. A recording fake stands in for the panel; without a panel everything else works as before.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "AppDelegate.h"
#include "QuietDesktop.h"
#include "Services/Recording/SileroVad.h"
#include "support/ScriptedCaptures.h"
#include "support/TempDir.h"

using namespace pill;

namespace {

// Everything that happens, in order: the delegate's log lines, the platform calls and the panel's calls.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard<std::mutex> g(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> panelCalls() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::string> out;
        for (const auto& e : entries)
            if (e.rfind("panel.", 0) == 0) out.push_back(e);
        return out;
    }
    size_t indexOf(const std::string& entry) {
        std::lock_guard<std::mutex> g(mutex);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == entry || entries[i].rfind(entry, 0) == 0) return i;
        return std::string::npos;
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mutex);
        size_t n = 0;
        for (const auto& e : entries)
            if (e.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

class RecordingPanel final : public OverlayPanelControl {
public:
    explicit RecordingPanel(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    ~RecordingPanel() override { journal_->add("panel.released"); }
    void show() override { journal_->add("panel.show"); }
    void hide() override { journal_->add("panel.hide"); }
    void toggle() override { journal_->add("panel.toggle"); }

private:
    std::shared_ptr<Journal> journal_;
};

class OverlayPanelWiringTest : public ::testing::Test {
protected:
    test::TempDir dir;
    InMemoryUserDefaults defaults;
    MainLoop mainLoop;
    ManualClock clock;  // outlives the delegate
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::map<std::string, std::string> environment{{"TMPDIR", dir.path().string()}};
    std::shared_ptr<AppDelegate> delegate;
    // What the factory was handed, each time it was called.
    struct FactoryCall {
        BridgeAppState* appState;
        OverlayStateStore* overlayStateStore;
        OverlayLayoutPreferencesStore* layoutStore;
    };
    std::vector<FactoryCall> factoryCalls;
    const MicUser zoom{"us.zoom.xos", "Zoom"};

    AppDelegate::Environment makeEnvironment(bool withPanel) {
        AppDelegate::Environment env;
        env.arguments = {"/usr/bin/plovin-pill", "--localstore=" + (dir / "store").string(), "--bridge-port=9"};
        env.environmentValue = [this](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        env.directories = {dir.path().string(), (dir / "config").string(), (dir / "data").string()};
        env.defaults = &defaults;
        env.clock = &clock;
        env.mainLoop = &mainLoop;
        env.terminate = [j = journal] { j->add("terminate"); };
        env.registerLoginItem = [j = journal] {
            j->add("login item registered");
            return LoginItem::Result{true, 0, ""};
        };
        env.unregisterLoginItem = [j = journal] {
            j->add("login item unregistered");
            return LoginItem::Result{true, 0, ""};
        };
        env.terminateOtherInstance = [j = journal] {
            j->add("other instance asked to end");
            return std::optional<SingleInstance::Terminated>();
        };
        auto captures = std::make_shared<test::ScriptedCaptureFactory>();
        env.captures = captures;
        env.access = captures;
        env.makeVad = [] { return std::make_unique<SileroVad>(std::filesystem::path(PILL_RESOURCE_DIR)); };
        env.watchWake = false;
        env.printOut = [j = journal](std::string_view l) { j->add("out: " + std::string(l)); };
        env.printErr = [j = journal](std::string_view l) { j->add("err: " + std::string(l)); };
        env.bridgeLog = [](BridgeLogStream, std::string_view) {};
        test::useQuietDesktop(env);
        if (withPanel) {
            env.makeOverlayController = [this](BridgeAppState& appState, OverlayStateStore& overlayStateStore,
                                               OverlayLayoutPreferencesStore& layoutStore) {
                factoryCalls.push_back({&appState, &overlayStateStore, &layoutStore});
                journal->add("panel.created");
                return std::make_unique<RecordingPanel>(journal);
            };
        }
        return env;
    }

    void launch(bool withPanel = true) {
        delegate = std::make_shared<AppDelegate>(makeEnvironment(withPanel));
        delegate->applicationDidFinishLaunching();
        // The microphone monitor's first report (nobody) lands before the test's own.
        delegate->micMonitor()->queue().sync([] {});
        drain();
    }

    ~OverlayPanelWiringTest() override {
        if (delegate) delegate->applicationWillTerminate();
        delegate.reset();
    }

    void drain() {
        while (mainLoop.runPending()) {
        }
    }

    void report(const MicUserSet& current, const MicUserSet& added) {
        mainLoop.async([this, current, added] { delegate->handleMicUsersChanged(current, added); });
        drain();
    }

    // The owner pid file names a process that has already ended.
    void ownerIsGone() {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, nullptr, 0);
        std::ofstream(dir / "plovin-pill-owner.pendrik.pid") << child << "\n";
    }
};

}  // namespace

TEST_F(OverlayPanelWiringTest, ThePanelIsCreatedOnceAtStartUpOverTheCoresState) {
    launch();
    ASSERT_EQ(factoryCalls.size(), 1u);
    EXPECT_EQ(factoryCalls[0].appState, &delegate->appState());
    EXPECT_EQ(factoryCalls[0].overlayStateStore, &delegate->overlayStateStore());
    EXPECT_NE(factoryCalls[0].layoutStore, nullptr);
    EXPECT_NE(delegate->overlayController(), nullptr);

    // After the login item and the other instance, before the link, the store and the first decision.
    const size_t created = journal->indexOf("panel.created");
    ASSERT_NE(created, std::string::npos);
    EXPECT_LT(journal->indexOf("login item registered"), created);
    EXPECT_LT(journal->indexOf("other instance asked to end"), created);
    for (const char* later : {"out: launching with bridge host=127.0.0.1 port=9", "err: local store opened at ",
                              "out: overlay visibility "}) {
        SCOPED_TRACE(later);
        const size_t at = journal->indexOf(later);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, created);
    }
    // Nothing asked the panel to do anything yet; the state store drives what it shows.
    EXPECT_EQ(journal->panelCalls(), std::vector<std::string>{"panel.created"});
}

TEST_F(OverlayPanelWiringTest, ATestHostCreatesNoPanel) {
    environment["XCTestConfigurationFilePath"] = "";
    delegate = std::make_shared<AppDelegate>(makeEnvironment(true));
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(factoryCalls.empty());
    EXPECT_EQ(delegate->overlayController(), nullptr);
}

TEST_F(OverlayPanelWiringTest, WithoutAPanelFactoryEverythingElseStillWorks) {
    std::filesystem::create_directory(dir / "Pendrik");
    defaults.set("host.applicationPath", (dir / "Pendrik").string());
    launch(/*withPanel=*/false);
    EXPECT_EQ(delegate->overlayController(), nullptr);
    EXPECT_NE(delegate->bridgeClient(), nullptr);
    EXPECT_NE(delegate->sessionRecorder(), nullptr);
    EXPECT_NE(delegate->ownerMonitor(), nullptr);
    // The overlay decision still runs: the prompt is what the state store shows.
    report({zoom}, {zoom});
    EXPECT_EQ(delegate->overlayStateStore().presentation.get(), OverlayPresentation::prompt());

    // A URL of the helper's own scheme is taken (the activation after it decides nothing) and harms nothing.
    const size_t decisions = journal->count("out: overlay visibility ");
    delegate->openURLs({"plovin-pill://toggle", "plovin-pill://toggle"});
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(journal->count("out: overlay visibility "), decisions);
    EXPECT_EQ(delegate->overlayStateStore().presentation.get(), OverlayPresentation::prompt());

    // The owner going still ends the helper once.
    ownerIsGone();
    clock.advance(2000);
    delegate->ownerMonitor()->queue().sync([] {});
    drain();
    EXPECT_EQ(journal->count("terminate"), 1u);
    delegate->applicationWillTerminate();
    EXPECT_TRUE(journal->panelCalls().empty());
}

TEST_F(OverlayPanelWiringTest, EachCallWithOneOfTheHelpersUrlsTogglesOnce) {
    launch();
    struct Case {
        const char* what;
        std::vector<std::string> urls;
        size_t toggles;
    };
    const std::vector<Case> cases = {
        {"one of ours", {"plovin-pill://toggle"}, 1},
        {"ours with a path and a query, read no further", {"plovin-pill:/x/y?z=1#f"}, 1},
        {"three of ours in one call", {"plovin-pill://a", "plovin-pill://b", "plovin-pill:c"}, 1},
        {"others around ours", {"https://example.com", "plovin-pill://toggle", "ravlo://x", "plovin-pill://again"}, 1},
        {"other schemes only", {"https://example.com", "ravlo://recording", "mailto:x@y"}, 0},
        {"near misses", {"plovin-pillx://toggle", "PLOVIN-PILL://toggle", "xplovin-pill://", "plovin-pill", ""}, 0},
        {"no URL at all", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = journal->count("panel.toggle");
        delegate->openURLs(c.urls);
        EXPECT_EQ(journal->count("panel.toggle") - before, c.toggles);
    }
    EXPECT_EQ(journal->count("panel.show") + journal->count("panel.hide"), 0u);
}

TEST_F(OverlayPanelWiringTest, AMissingOwnerHidesThePanelBeforeTheHelperEnds) {
    ownerIsGone();
    launch();
    // The first check runs at once, the next 2 s later: both find the owner gone; the helper ends once and
    // the panel is hidden once.
    delegate->ownerMonitor()->queue().sync([] {});
    clock.advance(2000);
    delegate->ownerMonitor()->queue().sync([] {});
    drain();
    EXPECT_EQ(journal->count("terminate"), 1u);
    EXPECT_EQ(journal->count("panel.hide"), 1u);
    EXPECT_LT(journal->indexOf("panel.hide"), journal->indexOf("terminate"));
    EXPECT_EQ(journal->count("panel.released"), 0u);  // released by the termination itself
}

TEST_F(OverlayPanelWiringTest, AMissingHostHidesThePanelAndEndsTheHelper) {
    defaults.set("host.applicationPath", (dir / "Pendrik").string());
    launch();
    EXPECT_EQ(journal->count("panel.hide"), 0u);  // the host's folder is not looked at during start-up
    report({zoom}, {zoom});
    EXPECT_EQ(journal->count("panel.hide"), 1u);
    EXPECT_EQ(journal->count("terminate"), 1u);
    const size_t hidden = journal->indexOf("panel.hide");
    EXPECT_LT(journal->indexOf("out: Pendrik app missing at "), hidden);
    EXPECT_LT(journal->indexOf("login item unregistered"), hidden);
    EXPECT_LT(hidden, journal->indexOf("terminate"));
    EXPECT_EQ(journal->panelCalls(), (std::vector<std::string>{"panel.created", "panel.hide"}));
}

TEST_F(OverlayPanelWiringTest, TerminationHidesThenReleasesThePanelOnce) {
    launch();
    delegate->openURLs({"plovin-pill://toggle"});
    delegate->applicationWillTerminate();
    EXPECT_EQ(delegate->overlayController(), nullptr);
    EXPECT_EQ(journal->panelCalls(),
              (std::vector<std::string>{"panel.created", "panel.toggle", "panel.hide", "panel.released"}));
    // Nothing reaches a released panel: neither a second termination nor a URL.
    delegate->applicationWillTerminate();
    delegate->openURLs({"plovin-pill://toggle"});
    EXPECT_EQ(journal->panelCalls().size(), 4u);
}

TEST_F(OverlayPanelWiringTest, SigtermEndsThroughTheSameHideAndRelease) {
    launch();
    // The process's terminate request runs the termination, as main() does.
    delegate->handleTerminationSignal();
    ASSERT_EQ(journal->count("terminate"), 1u);
    EXPECT_EQ(journal->count("panel.hide"), 0u);  // not before the termination runs
    delegate->applicationWillTerminate();
    EXPECT_EQ(journal->panelCalls(), (std::vector<std::string>{"panel.created", "panel.hide", "panel.released"}));
}
