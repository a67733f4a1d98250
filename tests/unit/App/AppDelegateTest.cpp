#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "AppDelegate.h"
#include "Services/LogText.h"
#include "Services/Recording/SileroVad.h"
#include "support/MonitorFakes.h"
#include "support/RefusedThreadStarts.h"
#include "support/ScriptedCaptures.h"
#include "support/StoreRows.h"
#include "support/TempDir.h"

using namespace pill;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Reply {
    bool ok = false;
    json payload;
    std::string code;
    std::string message;
};

class AppDelegateTest : public ::testing::Test {
protected:
    test::TempDir dir;
    InMemoryUserDefaults defaults;
    MainLoop mainLoop;
    ManualClock manualClock;  // for the tests that drive time; outlives the delegate
    std::shared_ptr<test::ScriptedCaptureFactory> captures = std::make_shared<test::ScriptedCaptureFactory>();
    std::mutex mutex;
    std::vector<std::string> out, err;
    int terminations = 0;
    // The owner pid file of each test lies in its own folder.
    std::map<std::string, std::string> environment{{"TMPDIR", dir.path().string()}};
    // Where the delegate's blocking work runs, when a test sets one: outlives the delegate.
    std::unique_ptr<ConcurrentQueue> background;
    std::shared_ptr<AppDelegate> delegate;

    AppDelegate::Environment makeEnvironment(std::vector<std::string> extraArguments) {
        AppDelegate::Environment env;
        env.arguments = {"/usr/bin/plovin-pill", "--localstore=" + (dir.path() / "store").string()};
        for (auto& a : extraArguments) env.arguments.push_back(a);
        env.environmentValue = [this](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        env.directories = {dir.path().string(), (dir.path() / "config").string(), (dir.path() / "data").string()};
        env.defaults = &defaults;
        env.clock = &Clock::system();
        env.mainLoop = &mainLoop;
        env.terminate = [this] { ++terminations; };
        env.captures = captures;
        env.access = captures;
        env.makeVad = [] { return std::make_unique<SileroVad>(std::filesystem::path(PILL_RESOURCE_DIR)); };
        env.systemAudioPermission = [] { return std::string("authorized"); };
        env.watchWake = false;
        env.printOut = [this](std::string_view l) {
            std::lock_guard<std::mutex> g(mutex);
            out.emplace_back(l);
        };
        env.printErr = [this](std::string_view l) {
            std::lock_guard<std::mutex> g(mutex);
            err.emplace_back(l);
        };
        env.bridgeLog = [](BridgeLogStream, std::string_view) {};
        // A port nobody listens on: the link keeps retrying in the background, which is harmless here.
        env.arguments.push_back("--bridge-port=9");
        return env;
    }

    void launch(std::vector<std::string> extraArguments = {}) {
        delegate = std::make_shared<AppDelegate>(makeEnvironment(std::move(extraArguments)));
        delegate->applicationDidFinishLaunching();
    }

    ~AppDelegateTest() override {
        if (delegate) delegate->applicationWillTerminate();
        delegate.reset();
    }

    Reply session(const std::string& name, const json& payload) {
        std::promise<Reply> done;
        delegate->handleSessionRequest(name, payload, [&done](const BridgeRequestReply& r) {
            done.set_value(Reply{r.isOk(), r.payload(), r.code(), r.message()});
        });
        return done.get_future().get();
    }

    Reply electron(const std::string& name, const json& payload = json::object()) {
        auto r = delegate->handleElectronRequest(name, payload);
        return Reply{r.isOk(), r.payload(), r.code(), r.message()};
    }

    bool anyLine(const std::vector<std::string>& lines, const std::string& text) {
        std::lock_guard<std::mutex> g(mutex);
        for (auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

json startPayload(const std::string& id) {
    return {{"localSessionId", id}, {"workspaceId", "w1"}, {"userOid", "u1"}, {"systemAudio", false}};
}

}  // namespace

TEST_F(AppDelegateTest, TestHostSkipsEverything) {
    environment["XCTestBundlePath"] = "";
    launch();
    EXPECT_EQ(out, (std::vector<std::string>{"launched as test host; skipping helper setup"}));
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(delegate->bridgeClient(), nullptr);
    EXPECT_EQ(delegate->sessionRecorder(), nullptr);
}

TEST_F(AppDelegateTest, StartUpLinesAndTheLocalStore) {
    launch();
    EXPECT_TRUE(anyLine(out, "launching with bridge host=127.0.0.1 port=9"));
    EXPECT_TRUE(anyLine(err, "local store opened at " + (dir.path() / "store" / "pendrik.db").string() +
                                 " (ended 0 orphan sessions)"));
    EXPECT_NE(delegate->sessionRecorder(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "store" / "pendrik.db"));
}

TEST_F(AppDelegateTest, LoginItemAndOlderInstanceLines) {
    auto env = makeEnvironment({});
    int registrations = 0;
    env.registerLoginItem = [&] {
        return ++registrations == 1 ? LoginItem::Result{} : LoginItem::Result{false, LoginItem::kAlreadyRegistered, "x"};
    };
    env.terminateOtherInstance = [] { return std::optional<SingleInstance::Terminated>({4242, true}); };
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(anyLine(out, "launch at login registered"));
    EXPECT_TRUE(anyLine(out, "terminated older instance pid=4242 success=true"));
}

TEST_F(AppDelegateTest, StoreThatCannotOpenLeavesNoRecorderAndSessionRequestsGetDbError) {
    // The store's folder is a regular file.
    std::ofstream(dir.path() / "blocker") << "x";
    auto env = makeEnvironment({});
    env.arguments[1] = "--localstore=" + (dir.path() / "blocker").string();
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(delegate->sessionRecorder(), nullptr);
    EXPECT_TRUE(anyLine(err, "local store unavailable at " + (dir.path() / "blocker" / "pendrik.db").string() + ": "));
    for (const char* name : {"session.start", "session.status", "session.whatever"}) {
        SCOPED_TRACE(name);
        auto r = session(name, startPayload("s1"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, "DB_ERROR");
        EXPECT_EQ(r.message, "local store is unavailable");
    }
}

// A store another helper holds (one this helper could not see to end) is waited for a short while on the
// injected clock, for that helper may be ending; past the wait it is refused like a store that cannot open,
// and the other helper's live session is left as it is.
TEST_F(AppDelegateTest, AStoreHeldByAnotherHelperIsWaitedForABoundedTimeThenRefused) {
    const auto database = (dir.path() / "store" / "pendrik.db").string();
    for (const bool holderEnds : {true, false}) {
        SCOPED_TRACE(holderEnds ? "the holder ends during the wait" : "the holder runs on");
        {
            std::lock_guard<std::mutex> g(mutex);
            err.clear();
        }
        const std::string live = holderEnds ? "live-1" : "live-2";
        launch();
        ASSERT_NE(delegate->sessionRecorder(), nullptr);
        ASSERT_TRUE(session("session.start", startPayload(live)).ok);

        auto env = makeEnvironment({});
        env.clock = &manualClock;
        auto newcomer = std::make_shared<AppDelegate>(std::move(env));
        auto launching = std::async(std::launch::async, [&] { newcomer->applicationDidFinishLaunching(); });
        const int64_t t0 = manualClock.uptimeMs();
        while (launching.wait_for(2ms) != std::future_status::ready && manualClock.uptimeMs() - t0 < 60'000) {
            if (holderEnds && delegate && manualClock.uptimeMs() - t0 >= 1000) {
                delegate->applicationWillTerminate();
                delegate.reset();
            }
            manualClock.advance(20);
        }
        const int64_t waited = manualClock.uptimeMs() - t0;
        launching.get();

        const auto status =
                test::readStoreRows(database, "SELECT session_status FROM sessions WHERE local_session_id = ?", {live});
        ASSERT_EQ(status.size(), 1u);
        if (holderEnds) {
            EXPECT_NE(newcomer->sessionRecorder(), nullptr);
            EXPECT_TRUE(anyLine(err, "local store opened at " + database + " (ended 0 orphan sessions)"));
            EXPECT_GE(waited, 1000);
            EXPECT_LT(waited, AppDelegate::kStoreLockWaitMs);
            EXPECT_EQ(status[0][0], "ended") << "finished by the helper that recorded it";
        } else {
            EXPECT_EQ(newcomer->sessionRecorder(), nullptr);
            EXPECT_TRUE(anyLine(err, "local store unavailable at " + database + ": in use by another helper"));
            EXPECT_GE(waited, AppDelegate::kStoreLockWaitMs);
            EXPECT_LE(waited, AppDelegate::kStoreLockWaitMs + 500);
            EXPECT_EQ(status[0][0], "ongoing") << "the running helper's session was ended under it";
            std::promise<BridgeRequestReply> refused;
            newcomer->handleSessionRequest("session.start", startPayload("other"),
                                           [&](const BridgeRequestReply& r) { refused.set_value(r); });
            EXPECT_EQ(refused.get_future().get().code(), "DB_ERROR");
            EXPECT_EQ(session("session.status", json::object()).payload["state"], "recording");
        }
        newcomer->applicationWillTerminate();
        newcomer.reset();
    }
}

// A store path that is not UTF-8 has no JSON form: no "chunk_ready" event could carry a chunk's path to the
// host, so chunks would be stored that the host never hears of. Such a store is refused like one that
// cannot open, whether the path is given or comes from a home folder named in another encoding.
TEST_F(AppDelegateTest, StorePathThatIsNotUtf8LeavesNoRecorder) {
    const std::string latin1 = "J\xfcrgen";  // "Jürgen" in Latin-1
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // replacing the fixture's store argument
        std::filesystem::path databasePath;
    };
    const std::vector<Case> cases = {
        {"given on the command line", {"--localstore=" + (dir.path() / latin1).string()},
         dir.path() / latin1 / "pendrik.db"},
        {"the default under the user's folder", {},
         dir.path() / latin1 / "data" / "Pendrik" / "localstore" / "pendrik.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (delegate) delegate->applicationWillTerminate();
        {
            std::lock_guard<std::mutex> g(mutex);
            err.clear();
        }
        auto env = makeEnvironment({});
        env.arguments.erase(env.arguments.begin() + 1);
        env.arguments.insert(env.arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::filesystem::path home = dir.path() / latin1;
        env.directories = {home.string(), (home / "config").string(), (home / "data").string()};
        delegate = std::make_shared<AppDelegate>(std::move(env));
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->sessionRecorder(), nullptr);
        EXPECT_TRUE(anyLine(err, "local store unavailable at " + c.databasePath.string() +
                                     ": the path is not valid UTF-8"));
        EXPECT_FALSE(std::filesystem::exists(c.databasePath));
        auto r = session("session.start", startPayload("s1"));
        EXPECT_EQ(r.code, "DB_ERROR");
        EXPECT_EQ(r.message, "local store is unavailable");
    }
}

TEST_F(AppDelegateTest, StartPayloadValidation) {
    launch();
    struct Case {
        const char* what;
        json payload;
        std::string code;
        std::string message;
    };
    const std::string three = "localSessionId, workspaceId and userOid are required";
    std::vector<Case> cases = {
        {"no payload", json::object(), "INVALID_PAYLOAD", three},
        {"empty workspace", {{"localSessionId", "a"}, {"workspaceId", ""}, {"userOid", "u"}}, "INVALID_PAYLOAD", three},
        {"numeric user", {{"localSessionId", "a"}, {"workspaceId", "w"}, {"userOid", 5}}, "INVALID_PAYLOAD", three},
        {"empty id", {{"localSessionId", ""}, {"workspaceId", "w"}, {"userOid", "u"}}, "INVALID_PAYLOAD", three},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = session("session.start", c.payload);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(AppDelegateTest, UnsafeSessionIdsAreRefusedAndWriteNothing) {
    launch();
    for (const char* id : {"../x", "a/b", ".", "..", "../../etc"}) {
        SCOPED_TRACE(id);
        auto r = session("session.start", startPayload(id));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, "INVALID_PAYLOAD");
    }
    // Nothing but the store itself was created anywhere near the store.
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        auto name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("pendrik.db", 0) == 0 || name == "store" || name == "audio-chunks")
            << entry.path();
    }
    auto status = session("session.status", json::object());
    EXPECT_TRUE(status.payload["localSessionId"].is_null());
}

TEST_F(AppDelegateTest, SessionIdWithAControlCharacterIsInvalidPayloadAndWritesNothing) {
    launch();
    for (const char* id : {"line\nbreak", "tab\there", "bell\a", "del\x7f"}) {
        SCOPED_TRACE(testing::PrintToString(id));
        auto r = session("session.start", startPayload(id));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, "INVALID_PAYLOAD");
        EXPECT_NE(r.message.find("no control characters"), std::string::npos) << r.message;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "store" / "audio-chunks") &&
                 !std::filesystem::is_empty(dir.path() / "store" / "audio-chunks"));
    EXPECT_TRUE(session("session.status", json::object()).payload["localSessionId"].is_null());
}

TEST_F(AppDelegateTest, StartTimeIsTruncatedDefaultedOrRefused) {
    launch();
    auto p = startPayload("t1");
    p["startTime"] = 1700000000123.9;
    auto r = session("session.start", p);
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(r.payload["startTime"], 1700000000123);
    EXPECT_EQ(r.payload["systemAudio"], false);
    EXPECT_EQ(r.payload["systemAudioPermission"], "off");
    EXPECT_TRUE(session("session.stop", json::object()).ok);

    p = startPayload("t2");
    p["startTime"] = "yesterday";
    int64_t before = Clock::system().epochMs();
    r = session("session.start", p);
    ASSERT_TRUE(r.ok);
    EXPECT_GE(r.payload["startTime"].get<int64_t>(), before);
    EXPECT_LE(r.payload["startTime"].get<int64_t>(), Clock::system().epochMs());
    EXPECT_TRUE(session("session.stop", {{"localSessionId", "t2"}}).ok);

    p = startPayload("t3");
    p["startTime"] = 1e300;
    r = session("session.start", p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "INVALID_PAYLOAD");
}

TEST_F(AppDelegateTest, SystemAudioFlagIsReadAsABooleanOnly) {
    launch();
    auto p = startPayload("sa");
    p["systemAudio"] = "false";  // a string is no boolean: the default (true) applies
    auto r = session("session.start", p);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_NE(r.payload["systemAudioPermission"], "off");
    EXPECT_TRUE(session("session.stop", json::object()).ok);
}

TEST_F(AppDelegateTest, SessionLifecycleReplies) {
    launch();
    auto status = session("session.status", json::object());
    ASSERT_TRUE(status.ok);
    EXPECT_TRUE(status.payload["localSessionId"].is_null());
    EXPECT_EQ(status.payload["state"], "idle");

    ASSERT_TRUE(session("session.start", startPayload("life")).ok);
    for (const char* name : {"session.pause", "session.resume"}) {
        SCOPED_TRACE(name);
        auto r = session(name, json::object());
        EXPECT_EQ(r.code, "INVALID_PAYLOAD");
        EXPECT_EQ(r.message, "localSessionId is required");
    }
    auto mismatch = session("session.pause", {{"localSessionId", "other"}});
    EXPECT_EQ(mismatch.code, "SESSION_MISMATCH");
    EXPECT_EQ(mismatch.message, "active session is life");

    auto paused = session("session.pause", {{"localSessionId", "life"}});
    ASSERT_TRUE(paused.ok);
    EXPECT_EQ(paused.payload["chunkFlushed"], false);
    EXPECT_EQ(session("session.status", json::object()).payload["state"], "paused");
    auto resumed = session("session.resume", {{"localSessionId", "life"}});
    ASSERT_TRUE(resumed.ok);
    EXPECT_EQ(resumed.payload, json::object());

    auto unhandled = session("session.rewind", json::object());
    EXPECT_EQ(unhandled.code, "REQUEST_UNHANDLED");
    EXPECT_EQ(unhandled.message, "No handler for request: session.rewind");

    auto stopped = session("session.stop", json::object());
    ASSERT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.payload["chunkCount"], 0);
    EXPECT_TRUE(stopped.payload.contains("durationMs"));
    status = session("session.status", json::object());
    EXPECT_EQ(status.payload["state"], "idle");
}

TEST_F(AppDelegateTest, HugeRequestValuesAreCutInTheLogButAnsweredWhole) {
    launch();
    const std::string name = "overlay." + std::string(3 * 1024 * 1024, 'n');
    auto unknown = electron(name);
    EXPECT_EQ(unknown.code, "REQUEST_UNHANDLED");
    EXPECT_EQ(unknown.message, "No handler for request: " + name);

    json payload = {{"meetingIsSummarized", false}, {"padding", std::string(6 * 1024 * 1024, 'p')}};
    auto updated = electron("overlay.notificationPrefs.update", payload);
    ASSERT_TRUE(updated.ok);
    EXPECT_EQ(updated.payload["meetingIsSummarized"], false);

    std::lock_guard<std::mutex> g(mutex);
    for (const auto& line : out) EXPECT_LT(line.size(), 2 * kLogValueLimit) << line.substr(0, 80);
    // The launch's monitors log their first readings from their own threads, possibly after these
    // requests, so the two request lines are found by how they start, in the order they were made.
    const auto startsWith = [](std::string_view prefix) {
        return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
    };
    const auto unhandledLine = std::find_if(out.begin(), out.end(), startsWith("<- request overlay.nnnn"));
    ASSERT_NE(unhandledLine, out.end());
    EXPECT_NE(unhandledLine->find("...[cut, " + std::to_string(name.size()) + " bytes] unhandled"),
              std::string::npos);
    const auto updateLine =
        std::find_if(unhandledLine, out.end(), startsWith("<- request overlay.notificationPrefs.update"));
    ASSERT_NE(updateLine, out.end());
    EXPECT_NE(updateLine->find("...[cut, "), std::string::npos);
    EXPECT_NE(updateLine->find(" -> {"), std::string::npos);
}

TEST_F(AppDelegateTest, SettingsRequests) {
    launch();
    auto prefs = electron("overlay.notificationPrefs.get");
    ASSERT_TRUE(prefs.ok);
    EXPECT_EQ(prefs.payload, (json{{"joinVideoConferencingAndStartTranscribing", true},
                                   {"meetingIsBeingRecorded", true},
                                   {"meetingIsSummarized", true}}));
    auto updated = electron("overlay.notificationPrefs.update", {{"meetingIsSummarized", false}});
    ASSERT_TRUE(updated.ok);
    EXPECT_EQ(updated.payload["meetingIsSummarized"], false);
    EXPECT_EQ(updated.payload["meetingIsBeingRecorded"], true);
    EXPECT_EQ(electron("overlay.notificationPrefs.update").payload["meetingIsSummarized"], false);

    auto shortcut = electron("overlay.shortcut.get");
    EXPECT_EQ(shortcut.payload, (json{{"enabled", true}, {"shortcut", "Ctrl + S"}}));

    EXPECT_EQ(electron("permission.systemAudio").payload, (json{{"status", "authorized"}}));
    EXPECT_TRUE(anyLine(out, "<- request permission.systemAudio -> authorized"));

    EXPECT_EQ(electron("recording.noiseSuppression.get").payload, (json{{"level", "none"}}));
    struct Case {
        json level;
        bool ok;
    };
    for (const auto& c : {Case{"medium", true}, Case{"High", false}, Case{" high", false}, Case{5, false},
                          Case{nullptr, false}, Case{"high", true}}) {
        SCOPED_TRACE(c.level.dump());
        auto r = electron("recording.noiseSuppression.update", {{"level", c.level}});
        EXPECT_EQ(r.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.message, "level must be one of none, medium, high");
        }
    }
    EXPECT_EQ(electron("recording.noiseSuppression.get").payload, (json{{"level", "high"}}));
    EXPECT_EQ(defaults.value("recording.noiseSuppression"), json("high"));

    auto unknown = electron("overlay.frobnicate");
    EXPECT_EQ(unknown.code, "REQUEST_UNHANDLED");
    EXPECT_EQ(unknown.message, "No handler for request: overlay.frobnicate");
    EXPECT_TRUE(anyLine(out, "<- request overlay.frobnicate unhandled"));
}

namespace {

// A reply the test can wait for, callable from any thread.
struct AwaitedReply {
    std::shared_ptr<std::promise<Reply>> promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> future = promise->get_future();
    NativeBridgeClient::ReplyFunction function() {
        return [p = promise](const BridgeRequestReply& r) { p->set_value(Reply{r.isOk(), r.payload(), r.code(), r.message()}); };
    }
    bool ready(std::chrono::milliseconds timeout) { return future.wait_for(timeout) == std::future_status::ready; }
};

// Runs the delegate's main loop on a thread of its own until the scope ends.
struct RunningMainLoop {
    MainLoop& loop;
    std::thread thread;
    explicit RunningMainLoop(MainLoop& l) : loop(l), thread([this] { loop.run(); }) {}
    ~RunningMainLoop() {
        loop.quit();
        thread.join();
    }
};

}  // namespace

TEST_F(AppDelegateTest, SystemAudioPermissionIsAskedOffTheMainThreadAndAnsweredWhenDone) {
    auto env = makeEnvironment({});
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto askedOnMain = std::make_shared<std::atomic<bool>>(false);
    env.systemAudioPermission = [released, askedOnMain, loop = &mainLoop] {
        if (loop->isCurrent()) askedOnMain->store(true);
        released.wait();  // an audio server that takes its time to answer
        return std::string("authorized");
    };
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();
    RunningMainLoop running(mainLoop);
    // Released before the main loop is joined, whatever happens below.
    struct Releaser {
        std::shared_ptr<std::promise<void>> p;
        bool done = false;
        void now() {
            if (!done) p->set_value();
            done = true;
        }
        ~Releaser() { now(); }
    } releaser{release};

    AwaitedReply permission, shortcut;
    delegate->bridgeClient()->onRequest("permission.systemAudio", json::object(), permission.function());
    delegate->bridgeClient()->onRequest("overlay.shortcut.get", json::object(), shortcut.function());
    // The main thread goes on with the next request while the audio server is asked.
    ASSERT_TRUE(shortcut.ready(5s)) << "the main thread waited for the audio server";
    EXPECT_TRUE(shortcut.future.get().ok);
    EXPECT_FALSE(permission.ready(0ms));
    releaser.now();
    ASSERT_TRUE(permission.ready(5s));
    auto answer = permission.future.get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, (json{{"status", "authorized"}}));
    EXPECT_FALSE(askedOnMain->load());
    EXPECT_TRUE(anyLine(out, "<- request permission.systemAudio -> authorized"));
}

// A user at their process limit (a browser or a meeting app runs hundreds of threads), with no thread of
// the pool left after a while idle: the question is still answered, on the main thread, instead of the
// helper aborting.
TEST_F(AppDelegateTest, SystemAudioPermissionIsAnsweredWhenTheSystemRefusesAThread) {
    background = std::make_unique<ConcurrentQueue>(Clock::system(), 0);
    auto env = makeEnvironment({});
    env.background = background.get();
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();
    RunningMainLoop running(mainLoop);
    test::RefusedThreadStarts refused(1);
    AwaitedReply permission;
    delegate->bridgeClient()->onRequest("permission.systemAudio", json::object(), permission.function());
    ASSERT_TRUE(permission.ready(5s));
    auto answer = permission.future.get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, (json{{"status", "authorized"}}));
    EXPECT_TRUE(anyLine(out, "<- request permission.systemAudio -> authorized"));
}

TEST_F(AppDelegateTest, RequestsOnceTerminationHasBegunAreAnsweredShuttingDown) {
    launch();
    delegate->handleTerminationSignal();
    EXPECT_EQ(terminations, 1);
    for (const auto& [name, payload] : std::vector<std::pair<std::string, json>>{
             {"session.start", startPayload("late")}, {"session.status", json::object()},
             {"overlay.shortcut.get", json::object()}, {"permission.systemAudio", json::object()}}) {
        SCOPED_TRACE(name);
        AwaitedReply reply;
        delegate->bridgeClient()->onRequest(name, payload, reply.function());
        ASSERT_TRUE(reply.ready(5s));
        auto r = reply.future.get();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, "HELPER_SHUTTING_DOWN");
        EXPECT_EQ(r.message, "helper is shutting down");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "store" / "audio-chunks" / "late"));
}

// A hangup (logind ends a session's processes with SIGTERM and then SIGHUP) and an interrupt end the helper
// as SIGTERM does, the session finished first; the line names the signal.
TEST_F(AppDelegateTest, HangupAndInterruptEndTheHelperAsSigtermDoesAndTheLineNamesThem) {
    for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{
             {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        terminations = 0;
        launch();
        ASSERT_TRUE(session("session.start", startPayload("signal-" + name)).ok);
        delegate->handleTerminationSignal(signal);
        EXPECT_EQ(terminations, 1);
        EXPECT_TRUE(anyLine(out, name + " received; flushing recording before exit"));
        const auto rows = test::readStoreRows(dir.path() / "store" / "pendrik.db",
                                              "SELECT session_status FROM sessions WHERE local_session_id = ?",
                                              {"signal-" + name});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "ended") << "the session is finished before the helper ends";
        delegate->applicationWillTerminate();
        delegate.reset();
        std::lock_guard<std::mutex> g(mutex);
        out.clear();
    }
}

namespace {

// The real clock, except that its first wall-clock reading on a thread marked with `gated` waits until
// released. A "session.start" without a start time reads it inside the request router, after the router
// has found that termination has not begun and before it hands the start to the recorder.
thread_local bool gated = false;

class GateClock final : public Clock {
public:
    int64_t uptimeMs() const override { return Clock::system().uptimeMs(); }
    int64_t epochMs() const override {
        if (gated && !passed_.exchange(true)) {
            entered_.set_value();
            released_.wait();
        }
        return Clock::system().epochMs();
    }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline) override {
        Clock::system().waitUntil(cv, lock, deadline);
    }
    uint64_t addWakeListener(std::function<void()> wake) override {
        return Clock::system().addWakeListener(std::move(wake));
    }
    void removeWakeListener(uint64_t id) override { Clock::system().removeWakeListener(id); }

    void waitEntered() { entered_.get_future().wait(); }
    void release() { release_.set_value(); }

private:
    mutable std::atomic<bool> passed_{false};
    mutable std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

}  // namespace

TEST_F(AppDelegateTest, AStartTheRouterTookInBeforeTerminationIsEndedByIt) {
    struct Case {
        const char* entry;
        const char* sessionId;
        std::function<void(AppDelegate&)> terminate;
    };
    const Case cases[] = {{"SIGTERM", "raced-signal", [](AppDelegate& d) { d.handleTerminationSignal(); }},
                          {"terminate request", "raced-request", [](AppDelegate& d) { d.applicationWillTerminate(); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        GateClock clock;
        auto env = makeEnvironment({});
        env.clock = &clock;
        delegate = std::make_shared<AppDelegate>(std::move(env));
        delegate->applicationDidFinishLaunching();

        AwaitedReply started;
        auto router = delegate->bridgeClient()->onRequest;
        std::thread link([&] {
            gated = true;
            router("session.start", startPayload(c.sessionId), started.function());
        });
        clock.waitEntered();
        // Termination begins while the router is between its look at the flag and the recorder.
        auto terminating = std::async(std::launch::async, [&] { c.terminate(*delegate); });
        // Time for a termination that does not wait for the router to be over before the start goes on.
        terminating.wait_for(200ms);
        clock.release();
        link.join();
        terminating.get();

        std::promise<SessionRecorder::Status> status;
        delegate->sessionRecorder()->status([&](SessionRecorder::Status s) { status.set_value(s); });
        EXPECT_EQ(status.get_future().get().state, SessionRecorder::State::idle)
            << "a session started after termination had stopped the recorder";
        EXPECT_TRUE(started.ready(5s));
        delegate->applicationWillTerminate();
        delegate.reset();
    }
}

// A start held up by an audio server that does not answer is still on the recorder's queue when the helper
// ends. The end waits for it a short while only: the request is answered, the wait is logged, and the
// recorder, its store and its writer are left in place for the start to finish with.
TEST_F(AppDelegateTest, AStartHeldUpByAHungServerHoldsTheEndABoundedTimeOnly) {
    // Never destroyed, as the process's own clock: the recorder left running reads it after the test.
    static ManualClock* clock = new ManualClock;
    auto env = makeEnvironment({});
    env.clock = clock;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    test::MicScript held;
    held.duringStart = [entered, released] {
        entered->set_value();
        released.wait();
    };
    captures->scriptMicrophones({held});
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();
    std::weak_ptr<SessionRecorder> recorderLeft = delegate->sessionRecorder();

    AwaitedReply started;
    delegate->bridgeClient()->onRequest("session.start", startPayload("held"), started.function());
    entered->get_future().wait();
    const int64_t t0 = clock->uptimeMs();
    auto ending = std::async(std::launch::async, [this] {
        delegate->handleTerminationSignal();
        delegate->applicationWillTerminate();
        delegate.reset();
    });
    // Time moves on until the helper has ended; one that waits for the start for good is let go after 30 s.
    while (ending.wait_for(2ms) != std::future_status::ready && clock->uptimeMs() - t0 < 30000) clock->advance(20);
    const int64_t endedAfter = clock->uptimeMs() - t0;
    const bool startAnswered = started.ready(0ms);
    release->set_value();
    ending.get();

    // Two waits for the session (the signal's and the termination's), the link's drain, then this one.
    EXPECT_LE(endedAfter, 2 * 2000 + AppDelegate::kLinkDrainMs + AppDelegate::kRecorderExitWaitMs + 1000);
    ASSERT_TRUE(startAnswered);
    EXPECT_EQ(started.future.get().code, "HELPER_SHUTTING_DOWN");
    EXPECT_TRUE(anyLine(err, "recorder: still busy at exit after 0.5s; leaving it running"));
    // The start goes on with what it uses; it is stopped here so that nothing more runs on its queue.
    auto recorder = recorderLeft.lock();
    ASSERT_TRUE(recorder) << "the recorder was freed under the start";
    std::promise<void> stopped;
    recorder->stop(std::nullopt, [&](auto) { stopped.set_value(); });
    stopped.get_future().wait();
    const auto rows = test::readStoreRows(dir.path() / "store" / "pendrik.db",
                                          "SELECT session_status FROM sessions WHERE local_session_id = ?", {"held"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "ended");
}

TEST_F(AppDelegateTest, RequestsStillWaitingForTheMainThreadAreAnsweredAtTermination) {
    launch();
    // The main loop is not running: both wait for it, and it ends without running them.
    AwaitedReply shortcut, prefs;
    delegate->bridgeClient()->onRequest("overlay.shortcut.get", json::object(), shortcut.function());
    delegate->bridgeClient()->onRequest("overlay.notificationPrefs.update", {{"meetingIsSummarized", false}},
                                        prefs.function());
    EXPECT_FALSE(shortcut.ready(0ms));
    delegate->applicationWillTerminate();
    for (auto* reply : {&shortcut, &prefs}) {
        ASSERT_TRUE(reply->ready(0ms));
        auto r = reply->future.get();
        EXPECT_EQ(r.code, "HELPER_SHUTTING_DOWN");
    }
    // A job that still runs later changes nothing and answers nothing twice.
    RunningMainLoop running(mainLoop);
    EXPECT_EQ(electron("overlay.notificationPrefs.get").payload["meetingIsSummarized"], true);
}

TEST_F(AppDelegateTest, TheLastReferenceToTheDelegateIsNeverLetGoOnTheLinkThread) {
    // Without a local store a session request is answered at once, inside the router.
    std::ofstream(dir.path() / "blocker") << "x";
    auto env = makeEnvironment({});
    env.arguments[1] = "--localstore=" + (dir.path() / "blocker").string();
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();

    // The link's thread is inside the router, in a reply that does not return yet.
    std::promise<void> entered, leave;
    auto leaveNow = leave.get_future().share();
    auto router = delegate->bridgeClient()->onRequest;
    std::thread link([&] {
        router("session.status", json::object(), [&](const BridgeRequestReply&) {
            entered.set_value();
            leaveNow.wait();
        });
    });
    entered.get_future().wait();
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        leave.set_value();
    });
    std::weak_ptr<AppDelegate> weak = delegate;
    delegate->applicationWillTerminate();
    delegate.reset();  // the owner lets go on its own thread, while the router runs
    EXPECT_TRUE(weak.expired()) << "the delegate would end on the link's thread";
    later.join();
    link.join();
}

TEST_F(AppDelegateTest, TheMonitorsStartAtLaunchWithTheHostSettingsAndStopAtTermination) {
    defaults.set("host.applicationId", "com.example.notes");
    defaults.set("host.applicationPath", "/opt/Notes");
    auto env = makeEnvironment({});
    ManualClock& clock = manualClock;
    env.clock = &clock;
    auto processes = std::make_shared<test::FakeAudioProcesses>();
    auto apps = std::make_shared<test::FakeApplications>();
    apps->add(test::application(10, "org.zoom", "Zoom"));
    apps->add(test::application(11, "com.example.notes.renderer", "Notes Renderer"));
    apps->add(test::application(12, "notes-audio", "Notes Audio", "/opt/Notes/resources/notes-audio"));
    apps->add(test::application(13, "pendrik", "Pendrik"));
    processes->set({test::recording("org.zoom", 10), test::recording("com.example.notes.renderer", 11),
                    test::recording("notes-audio", 12), test::recording("pendrik", 13),
                    test::recording("plovin-pill", 14), test::recording("org.other", getpid())});
    env.audioProcesses = processes;
    env.micApplications = apps;
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->micMonitor(), nullptr);
    ASSERT_NE(delegate->ownerMonitor(), nullptr);
    EXPECT_EQ(delegate->ownerMonitor()->ownerPidFilePath(), (dir.path() / "plovin-pill-owner.pendrik.pid").string());
    delegate->micMonitor()->queue().sync([] {});
    // The configured host is left out by id and by folder; "pendrik" is just another application here.
    EXPECT_TRUE(anyLine(out, "mic users initial=Pendrik, Zoom"));

    delegate->applicationWillTerminate();
    processes->set({});
    clock.advance(10'000);
    delegate->micMonitor()->queue().sync([] {});
    EXPECT_FALSE(anyLine(out, "mic users ->"));
}

TEST_F(AppDelegateTest, AMissingOwnerEndsTheHelperOnceThroughTheNormalTermination) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    std::ofstream(dir.path() / "plovin-pill-owner.pendrik.pid") << child << "\n";
    auto env = makeEnvironment({});
    ManualClock& clock = manualClock;
    env.clock = &clock;
    delegate = std::make_shared<AppDelegate>(std::move(env));
    delegate->applicationDidFinishLaunching();
    // The first check runs at once, the next 2 s later: both find the owner gone.
    delegate->ownerMonitor()->queue().sync([] {});
    clock.advance(2000);
    delegate->ownerMonitor()->queue().sync([] {});
    mainLoop.async([this] { mainLoop.quit(); });
    mainLoop.run();
    EXPECT_EQ(terminations, 1);
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(std::count(out.begin(), out.end(),
                         "owner pid missing -> " + std::to_string(child) + ", terminating helper"),
              2);
}
