// The helper binary end to end: started by a test host over standard input/output or TCP, on a private
// PulseAudio daemon with speech playing into the virtual microphone and the speakers. These run in real
// time (a few seconds each).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "TestHostConnection.h"
#include "TestHostProcess.h"
#include "TestHostTcpListener.h"
#include "support/AudioServerTest.h"
#include "support/ForeignListener.h"
#include "support/HelperFolders.h"
#include "support/Mp3Decode.h"
#include "support/PulseRig.h"
#include "support/ScopedEnvironment.h"
#include "support/Speech.h"
#include "support/StoreRows.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;
using testhost::Json;
using nlohmann::json;

extern char** environ;

namespace {

using Row = StoredSession;

}  // namespace

class HelperProcess : public AudioServerTest {
public:
    static void SetUpTestSuite() {
        AudioServerTest::SetUpTestSuite();
        if (!PulseRig::available()) return;
        speech("near", meetingNearText, 0, "en");
        speech("far", meetingFarText, 0, "en+f3");
    }

protected:
    TempDir home;
    std::optional<std::string> previousTmpdir;

    void SetUp() override {
        AudioServerTest::SetUp();
        if (IsSkipped()) return;
        // Every helper gets its own settings, data and runtime folders: nothing touches the user's, and
        // helpers of parallel tests never see each other as "the running instance".
        // Likewise the temporary folder, where the owner pid file is looked for.
        for (const char* sub : {"config", "data", "runtime", "tmp", "cache"})
            std::filesystem::create_directories(home / sub);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
        if (const char* tmpdir = std::getenv("TMPDIR")) previousTmpdir = tmpdir;
        setenv("TMPDIR", (home / "tmp").c_str(), 1);
    }

    void TearDown() override {
        // This process's own temporary folders (the next test's included) stay where they were.
        if (previousTmpdir) setenv("TMPDIR", previousTmpdir->c_str(), 1);
        else unsetenv("TMPDIR");
    }

    std::string store() const { return (home / "store").string(); }
    // Starts a helper over standard input/output and waits until it has launched: connected, and listening
    // on its instance socket, which it opens once it has launched.
    std::unique_ptr<testhost::Process> startListeningHelper(const std::string& binary = helperBinary()) {
        auto helper = std::make_unique<testhost::Process>(
            binary, std::vector<std::string>{"--bridge-stdio", "--localstore=" + store()});
        EXPECT_TRUE(helper->waitForStderr("NativeBridge connected", 10s)) << helper->stderrText();
        const auto socket = home / "runtime" / "plovin-pill" / "instance.sock";
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(std::filesystem::exists(socket));
        return helper;
    }

    void playSpeech() {
        players.push_back(rig().play("mic-feed", (folder() / "near.wav").string()));
        players.push_back(rig().play("speakers", (folder() / "far.wav").string()));
        std::this_thread::sleep_for(300ms);
    }

    static Json startPayload(const std::string& id) {
        return {{"localSessionId", id}, {"workspaceId", "w1"}, {"userOid", "u1"}, {"systemAudio", true},
                {"deviceLabel", "Rig Microphone"}};
    }

    std::optional<Json> request(testhost::Connection& c, const std::string& name, const Json& payload,
                                std::chrono::milliseconds timeout = 15s) {
        auto id = c.sendRequest(name, payload);
        return c.waitForResponse(id, timeout);
    }

    std::vector<std::pair<int64_t, Row>> rows(const std::string& id) {
        const std::string sql =
            "SELECT c.session_chunk_serial_number, s.session_status, s.end_time IS NOT NULL "
            "FROM chunks c JOIN sessions s USING (local_session_id) WHERE local_session_id = ? ORDER BY 1";
        std::vector<std::pair<int64_t, Row>> out;
        for (const auto& row : readStoreRows(home / "store" / "pendrik.db", sql, {id})) {
            out.push_back({std::stoll(row[0].value_or("0")), Row{row[1].value_or(""), row[2] == "1"}});
        }
        return out;
    }

    Row sessionRow(const std::string& id) { return storedSession(home / "store" / "pendrik.db", id); }

    // The helper ends through its normal termination (status 0) within `limit` of `since`, or within
    // `sanitizedLimit` under the sanitizers, which slow the final flush down.
    static void expectNormalExitWithin(testhost::Process& helper, std::chrono::steady_clock::time_point since,
                                       std::chrono::milliseconds limit, std::chrono::milliseconds sanitizedLimit) {
        auto status = helper.waitExit(10s);
        const auto took = std::chrono::steady_clock::now() - since;
        ASSERT_TRUE(status) << helper.stderrText();
        EXPECT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
#if defined(__SANITIZE_ADDRESS__)
        const auto bound = sanitizedLimit;
#else
        const auto bound = limit;
#endif
        (void)limit;
        (void)sanitizedLimit;
        EXPECT_LT(took, bound);
    }

    static std::vector<Json> events(testhost::Connection& c, const std::string& name) {
        std::vector<Json> out;
        for (const auto& f : c.received())
            if (f.value("kind", "") == "event" && f.value("name", "") == name) out.push_back(f);
        return out;
    }

    std::vector<PulseRig::Player> players;
};

TEST_F(HelperProcess, StdioSessionStoresChunksAndTheStreamCarriesOnlyFrames) {
    playSpeech();
    testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    ASSERT_TRUE(helper.started());
    auto& link = helper.connection();

    auto started = request(link, "session.start", startPayload("stdio-1"));
    ASSERT_TRUE(started) << helper.stderrText();
    ASSERT_EQ((*started)["ok"], true) << started->dump() << "\n" << helper.stderrText();
    EXPECT_EQ((*started)["payload"]["systemAudio"], true);
    // A pause flushes the speech held so far into a chunk; the stop flushes the rest.
    std::this_thread::sleep_for(3s);
    auto paused = request(link, "session.pause", {{"localSessionId", "stdio-1"}});
    ASSERT_TRUE(paused && (*paused)["ok"] == true) << (paused ? paused->dump() : "") << helper.stderrText();
    EXPECT_EQ((*paused)["payload"]["chunkFlushed"], true);
    ASSERT_TRUE(link.waitForEvent("chunk_ready", 1s));
    auto resumed = request(link, "session.resume", {{"localSessionId", "stdio-1"}});
    ASSERT_TRUE(resumed && (*resumed)["ok"] == true);
    std::this_thread::sleep_for(2s);

    auto stopped = request(link, "session.stop", {{"localSessionId", "stdio-1"}});
    ASSERT_TRUE(stopped);
    ASSERT_EQ((*stopped)["ok"], true) << stopped->dump();
    ASSERT_TRUE(link.waitForEvent("session.ended", 5s));
    auto ready = events(link, "chunk_ready");
    EXPECT_EQ((*stopped)["payload"]["chunkCount"], static_cast<int64_t>(ready.size()));
    EXPECT_GT((*stopped)["payload"]["durationMs"].get<int64_t>(), 1000);

    auto stored = rows("stdio-1");
    ASSERT_EQ(stored.size(), ready.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].first, static_cast<int64_t>(i + 1));
        EXPECT_EQ(stored[i].second.status, "ended");
        auto path = ready[i]["payload"]["path"].get<std::string>();
        auto mp3 = decodeMp3File(path);
        EXPECT_EQ(mp3.sampleRate, 16000);
        EXPECT_EQ(mp3.channels, 1);
        EXPECT_GT(mp3.samples.size(), 0u);
    }
    EXPECT_GT(events(link, "audio.level").size(), 10u);
    // The voice model ran, and its runtime left nothing in the user's cache folder (it would queue usage
    // telemetry there, with an identifier of the device).
    EXPECT_TRUE(std::filesystem::is_empty(home / "cache"));

    // Everything the helper wrote on the host's stream, from the first byte, was a well-formed frame,
    // although it logged plenty meanwhile.
    EXPECT_FALSE(link.sawBadFrame());
    EXPECT_NE(helper.stderrText().find("[MacHelper] launching with bridge=stdio"), std::string::npos);

    helper.closeStdin();
    auto status = helper.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(HelperProcess, UnsafeSessionIdsGetInvalidPayloadAndWriteNothing) {
    testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    auto& link = helper.connection();
    for (const char* id : {"../x", "a/b", ""}) {
        SCOPED_TRACE(id);
        auto reply = request(link, "session.start", startPayload(id));
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ok"], false);
        EXPECT_EQ((*reply)["error"]["code"], "INVALID_PAYLOAD");
    }
    EXPECT_FALSE(std::filesystem::exists(home / "x"));
    EXPECT_FALSE(std::filesystem::exists(home / "store" / "x"));
    EXPECT_FALSE(std::filesystem::exists(home / "store" / "audio-chunks") &&
                 !std::filesystem::is_empty(home / "store" / "audio-chunks"));
    helper.closeStdin();
    EXPECT_TRUE(helper.waitExit(5s));
}

TEST_F(HelperProcess, SigtermWhileRecordingOverTcpEndsTheSessionAndTellsTheHost) {
    playSpeech();
    testhost::TcpListener listener;
    testhost::Process helper(helperBinary(),
                             {"--bridge-port=" + std::to_string(listener.port()), "--localstore=" + store()},
                             testhost::Process::Options{true});
    auto link = listener.accept(10s);
    ASSERT_TRUE(link) << helper.stderrText();
    auto started = request(*link, "session.start", startPayload("tcp-1"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "") << helper.stderrText();
    std::this_thread::sleep_for(2500ms);

    auto sentAt = std::chrono::steady_clock::now();
    helper.kill(SIGTERM);
    // The session gets at most 2 s to finish and the link half a second to drain.
    expectNormalExitWithin(helper, sentAt, 2500ms, 4000ms);

    auto ended = link->waitForEvent("session.ended", 2s);
    ASSERT_TRUE(ended) << helper.stderrText();
    EXPECT_EQ((*ended)["payload"]["reason"], "terminated");
    auto row = sessionRow("tcp-1");
    EXPECT_EQ(row.status, "ended");
    EXPECT_TRUE(row.hasEndTime);
}

TEST_F(HelperProcess, KilledHelperLeavesDecodableChunksAndTheNextStartEndsTheOrphan) {
    playSpeech();
    {
        testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
        auto& link = helper.connection();
        auto started = request(link, "session.start", startPayload("killed-1"));
        ASSERT_TRUE(started && (*started)["ok"] == true) << helper.stderrText();
        // A pause stores what was said so far; recording then goes on until the helper is killed.
        std::this_thread::sleep_for(3s);
        auto paused = request(link, "session.pause", {{"localSessionId", "killed-1"}});
        ASSERT_TRUE(paused && (*paused)["ok"] == true);
        ASSERT_TRUE(link.waitForEvent("chunk_ready", 1s)) << helper.stderrText();
        ASSERT_TRUE(request(link, "session.resume", {{"localSessionId", "killed-1"}}));
        std::this_thread::sleep_for(1500ms);
        helper.kill(SIGKILL);
        ASSERT_TRUE(helper.waitExit(5s));
    }
    EXPECT_EQ(sessionRow("killed-1").status, "ongoing");
    auto stored = rows("killed-1");
    ASSERT_GE(stored.size(), 1u);
    for (const auto& entry : std::filesystem::directory_iterator(home / "store" / "audio-chunks" / "killed-1")) {
        SCOPED_TRACE(entry.path().string());
        // A chunk is either complete under its final name or not there at all.
        EXPECT_EQ(entry.path().extension(), ".mp3");
        auto mp3 = decodeMp3File(entry.path().string());
        EXPECT_EQ(mp3.sampleRate, 16000);
        EXPECT_GT(mp3.samples.size(), 0u);
    }

    testhost::Process again(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    EXPECT_TRUE(again.waitForStderr("(ended 1 orphan sessions)", 5s)) << again.stderrText();
    auto row = sessionRow("killed-1");
    EXPECT_EQ(row.status, "ended");
    EXPECT_TRUE(row.hasEndTime);
    again.closeStdin();
    EXPECT_TRUE(again.waitExit(5s));
}

TEST_F(HelperProcess, TcpSessionStartStopRepliesWithTheChunks) {
    playSpeech();
    testhost::TcpListener listener;
    testhost::Process helper(helperBinary(),
                             {"--bridge-port=" + std::to_string(listener.port()), "--localstore=" + store()},
                             testhost::Process::Options{true});
    auto link = listener.accept(10s);
    ASSERT_TRUE(link) << helper.stderrText();
    auto started = request(*link, "session.start", startPayload("tcp-2"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "") << helper.stderrText();
    std::this_thread::sleep_for(3s);
    auto stopped = request(*link, "session.stop", json::object());
    ASSERT_TRUE(stopped && (*stopped)["ok"] == true);
    ASSERT_TRUE(link->waitForEvent("session.ended", 5s));
    auto ready = events(*link, "chunk_ready");
    ASSERT_GE(ready.size(), 1u);
    EXPECT_EQ((*stopped)["payload"]["chunkCount"], static_cast<int64_t>(ready.size()));
    EXPECT_EQ(rows("tcp-2").size(), ready.size());
    EXPECT_TRUE(std::filesystem::exists(ready[0]["payload"]["path"].get<std::string>()));
    helper.kill(SIGTERM);
    EXPECT_TRUE(helper.waitExit(5s));
}

TEST_F(HelperProcess, ANewHelperEndsTheRunningOneNormallyAndAUrlOnlyProcessLeavesItAlone) {
    const auto running = startListeningHelper();
    ASSERT_FALSE(HasFailure());
    testhost::Process& first = *running;

    testhost::Process urlOnly(helperBinary(), {"plovin-pill://toggle"}, testhost::Process::Options{true});
    auto urlStatus = urlOnly.waitExit(5s);
    ASSERT_TRUE(urlStatus);
    EXPECT_TRUE(WIFEXITED(*urlStatus));
    EXPECT_EQ(WEXITSTATUS(*urlStatus), 0);
    EXPECT_FALSE(first.waitExit(300ms)) << "the running helper must not end for a URL";

    testhost::Process second(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    auto firstStatus = first.waitExit(5s);
    ASSERT_TRUE(firstStatus);
    EXPECT_TRUE(WIFEXITED(*firstStatus)) << "ended through normal termination, not killed";
    EXPECT_EQ(WEXITSTATUS(*firstStatus), 0);
    EXPECT_TRUE(second.waitForStderr("terminated older instance pid=" + std::to_string(first.pid()) + " success=true", 5s))
        << second.stderrText();
    second.closeStdin();
    EXPECT_TRUE(second.waitExit(5s));
}

// The same program started from another path (another installed version, an AppImage mounted somewhere
// new at each launch, a build beside an installed copy) is still the running helper: the newer one ends it
// through its normal termination, its session finished, instead of running beside it on the same store.
TEST_F(HelperProcess, AHelperRunFromAnotherPathIsEndedNormallyByTheNewerOne) {
    const auto installed = home / "installed" / "plovin-pill";
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(helperBinary(), installed);
    // Its voice model where it looks for it, beside the binary.
    std::filesystem::create_directory_symlink(std::filesystem::path(helperBinary()).parent_path() / "resources",
                                              installed.parent_path() / "resources");
    playSpeech();
    const auto running = startListeningHelper(installed.string());
    ASSERT_FALSE(HasFailure());
    testhost::Process& older = *running;
    auto started = request(older.connection(), "session.start", startPayload("live-A"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "") << older.stderrText();
    std::this_thread::sleep_for(1500ms);

    testhost::Process newer(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    auto status = older.waitExit(10s);
    ASSERT_TRUE(status) << "the older helper runs on beside the newer one:\n" << newer.stderrText();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(newer.waitForStderr("terminated older instance pid=" + std::to_string(older.pid()) + " success=true", 5s))
        << newer.stderrText();
    auto ended = older.connection().waitForEvent("session.ended", 2s);
    ASSERT_TRUE(ended) << older.stderrText();
    EXPECT_EQ((*ended)["payload"]["reason"], "terminated");
    // The older helper finished its own session: the newer one found no orphan to end.
    EXPECT_TRUE(newer.waitForStderr("(ended 0 orphan sessions)", 5s)) << newer.stderrText();
    const auto row = sessionRow("live-A");
    EXPECT_EQ(row.status, "ended");
    EXPECT_TRUE(row.hasEndTime);
    newer.closeStdin();
    EXPECT_TRUE(newer.waitExit(5s));
}

// Two helpers that do not see each other (each with a runtime folder of its own) on one local store: the
// later one leaves the store to the one recording into it, and answers session requests as a helper whose
// store cannot open. The store is the next helper's once the first has gone, however it went.
TEST_F(HelperProcess, AHelperThatDoesNotSeeTheRunningOneLeavesItsStoreAlone) {
    playSpeech();
    testhost::Process first(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    auto started = request(first.connection(), "session.start", startPayload("live-A"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "") << first.stderrText();

    std::filesystem::create_directories(home / "runtime-2");
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", (home / "runtime-2").string());
    testhost::Process second(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    const auto database = home / "store" / "pendrik.db";
    EXPECT_TRUE(second.waitForStderr(
            "[MacHelper] local store unavailable at " + database.string() + ": in use by another helper\n", 10s))
        << second.stderrText();
    auto refused = request(second.connection(), "session.start", startPayload("live-B"));
    ASSERT_TRUE(refused) << second.stderrText();
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"]["code"], "DB_ERROR");

    EXPECT_EQ(sessionRow("live-A").status, "ongoing") << "the running helper's session was ended under it";
    auto status = request(first.connection(), "session.status", json::object());
    ASSERT_TRUE(status) << first.stderrText();
    EXPECT_EQ((*status)["payload"]["state"], "recording");
    EXPECT_EQ(sessionRow("live-B").status, "");
    second.closeStdin();
    EXPECT_TRUE(second.waitExit(5s));

    first.kill(SIGKILL);
    ASSERT_TRUE(first.waitExit(5s));
    testhost::Process third(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    EXPECT_TRUE(third.waitForStderr("local store opened at " + database.string() + " (ended 1 orphan sessions)", 10s))
        << third.stderrText();
    EXPECT_EQ(sessionRow("live-A").status, "ended");
    third.closeStdin();
    EXPECT_TRUE(third.waitExit(5s));
}

// Two helpers started together, while a third runs or not: they take turns, so the later asks the earlier
// to end once it listens, and one helper is left running. Without turns both would find no helper listening
// (a helper listens only once it has launched) and both would record. A runtime folder that is none (the
// variable naming a file) changes nothing: the helpers meet where they would without the variable.
TEST_F(HelperProcess, HelpersStartedTogetherLeaveOneRunning) {
    std::ofstream(home / "runtime-file") << "not a folder";
    struct Case {
        const char* what;
        bool oneRunning;
        std::filesystem::path runtime;
    };
    const std::vector<Case> cases = {
        {"none running", false, home / "runtime"},
        {"a helper running", true, home / "runtime"},
        {"the runtime folder a file", false, home / "runtime-file"},
    };
    for (const auto& [what, oneRunning, runtimeFolder] : cases) {
        SCOPED_TRACE(what);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtimeFolder.string());
        std::unique_ptr<testhost::Process> running;
        if (oneRunning) {
            running = startListeningHelper();
            ASSERT_FALSE(HasFailure());
        }
        testhost::Process a(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
        testhost::Process b(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
        if (running) {
            auto status = running->waitExit(10s);
            ASSERT_TRUE(status) << running->stderrText();
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        }
        // One of the two ends through its normal termination; the other goes on.
        std::optional<int> aStatus, bStatus;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!aStatus && !bStatus && std::chrono::steady_clock::now() < until) {
            aStatus = a.waitExit(10ms);
            if (!aStatus) bStatus = b.waitExit(10ms);
        }
        ASSERT_TRUE(aStatus || bStatus) << "both run:\n" << a.stderrText() << "\n" << b.stderrText();
        testhost::Process& ended = aStatus ? a : b;
        testhost::Process& survivor = aStatus ? b : a;
        const int status = aStatus ? *aStatus : *bStatus;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(survivor.waitForStderr("terminated older instance pid=" + std::to_string(ended.pid()), 5s))
            << survivor.stderrText();
        EXPECT_FALSE(survivor.waitExit(500ms)) << survivor.stderrText();
        EXPECT_EQ(survivor.stderrText().find("single instance disabled"), std::string::npos) << survivor.stderrText();
        survivor.closeStdin();
        EXPECT_TRUE(survivor.waitExit(5s));
    }
}

// A helper that cannot listen on its instance socket runs on, as one alone would, and says why: a helper
// started after it will not be able to end it. A link in the socket folder's place is no folder of ours:
// whoever made it may own where it leads.
TEST_F(HelperProcess, AHelperThatCannotListenSaysWhyAndRunsOn) {
    const auto folder = home / "runtime" / "plovin-pill";
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a file in the folder's place", [&] { std::ofstream(folder) << "in the socket folder's place"; }},
        {"a link to a folder in its place",
         [&] {
             std::filesystem::create_directories(home / "elsewhere");
             std::filesystem::create_directory_symlink(home / "elsewhere", folder);
         }},
    };
    for (const auto& [what, makeIt] : cases) {
        SCOPED_TRACE(what);
        std::filesystem::remove(folder);
        makeIt();
        testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
        const auto socket = folder / "instance.sock";
        EXPECT_TRUE(helper.waitForStderr(
                "[MacHelper] single instance disabled: cannot listen at " + socket.string() + " (Not a directory)\n", 10s))
            << helper.stderrText();
        auto status = request(helper.connection(), "session.status", json::object());
        ASSERT_TRUE(status && (*status)["ok"] == true) << helper.stderrText();
        helper.closeStdin();
        auto exited = helper.waitExit(5s);
        ASSERT_TRUE(exited) << helper.stderrText();
        EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
    }
    EXPECT_FALSE(std::filesystem::exists(home / "elsewhere" / "instance.sock"));
}

// A URL that comes while the host's helper is still starting (not listening yet) waits for that start to
// finish and is handed over: the helper that was starting goes on.
TEST_F(HelperProcess, AUrlDuringAHelpersStartIsHandedToItNotEndingIt) {
    testhost::Process first(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    testhost::Process urlOnly(helperBinary(), {"plovin-pill://toggle"}, testhost::Process::Options{true});
    const auto urlStatus = urlOnly.waitExit(15s);
    ASSERT_TRUE(urlStatus) << urlOnly.stderrText();
    EXPECT_TRUE(WIFEXITED(*urlStatus) && WEXITSTATUS(*urlStatus) == 0) << *urlStatus;
    EXPECT_EQ(urlOnly.stderrText().find("terminated older instance"), std::string::npos) << urlOnly.stderrText();
    ASSERT_TRUE(first.waitForStderr("NativeBridge connected", 10s)) << first.stderrText();
    EXPECT_FALSE(first.waitExit(500ms)) << first.stderrText();
    first.closeStdin();
    EXPECT_TRUE(first.waitExit(5s));
}

// Whatever the URL a process is started with, it only hands it over: one too long for a line of the
// instance socket, or with a line end in it, must not turn the hand-over into ending the running helper.
TEST_F(HelperProcess, AUrlOnlyProcessLeavesTheRunningHelperAloneWhateverItsUrl) {
    const auto running = startListeningHelper();
    ASSERT_FALSE(HasFailure());
    testhost::Process& first = *running;

    for (const std::string& url : {"plovin-pill://toggle?" + std::string(5000, 'x'), std::string("plovin-pill://a\nb"),
                                  std::string("plovin-pill://a\r\nterminate")}) {
        SCOPED_TRACE(url.substr(0, 40));
        testhost::Process urlOnly(helperBinary(), {url}, testhost::Process::Options{true});
        auto urlStatus = urlOnly.waitExit(5s);
        ASSERT_TRUE(urlStatus) << "the URL-only process started as a helper:\n" << urlOnly.stderrText();
        EXPECT_TRUE(WIFEXITED(*urlStatus) && WEXITSTATUS(*urlStatus) == 0) << *urlStatus;
        EXPECT_EQ(urlOnly.stderrText().find("terminated older instance"), std::string::npos) << urlOnly.stderrText();
        EXPECT_FALSE(first.waitExit(300ms)) << "the running helper must not end for a URL";
    }
    first.closeStdin();
    EXPECT_TRUE(first.waitExit(5s));
}

// A hangup (logind ends a session's processes with SIGTERM, then SIGHUP) and an interrupt end the helper as
// SIGTERM does: the chunk in progress is stored, the session ended and the host told, and the helper exits
// normally.
TEST_F(HelperProcess, HangupAndInterruptEndTheHelperNormallyWithTheRecordingStored) {
    struct Case {
        std::string what;
        std::vector<int> signals;
        std::string line;  // both of logind's may be read at once, and either named
    };
    const std::vector<Case> cases = {
        {"hangup", {SIGHUP}, "[MacHelper] SIGHUP received; flushing recording before exit"},
        {"interrupt", {SIGINT}, "[MacHelper] SIGINT received; flushing recording before exit"},
        {"logind", {SIGTERM, SIGHUP}, " received; flushing recording before exit"}};
    for (const auto& [what, signals, line] : cases) {
        SCOPED_TRACE(what);
        players.clear();
        playSpeech();
        const std::string id = "signal-" + what;
        testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
        auto& link = helper.connection();
        auto started = request(link, "session.start", startPayload(id));
        ASSERT_TRUE(started && (*started)["ok"] == true) << helper.stderrText();
        std::this_thread::sleep_for(2500ms);

        const auto sentAt = std::chrono::steady_clock::now();
        for (int signal : signals) helper.kill(signal);
        expectNormalExitWithin(helper, sentAt, 3000ms, 8000ms);
        EXPECT_NE(helper.stderrText().find(line), std::string::npos) << helper.stderrText();
        auto ended = link.waitForEvent("session.ended", 2s);
        ASSERT_TRUE(ended) << helper.stderrText();
        EXPECT_EQ((*ended)["payload"]["reason"], "terminated");
        EXPECT_GE(events(link, "chunk_ready").size(), 1u) << "the speech in progress was not stored";
        EXPECT_EQ(rows(id).size(), events(link, "chunk_ready").size());
        auto row = sessionRow(id);
        EXPECT_EQ(row.status, "ended");
        EXPECT_TRUE(row.hasEndTime);
    }
}

// Started with hangups ignored (as nohup does), the helper keeps to that: a hangup leaves it running.
TEST_F(HelperProcess, AHelperStartedWithHangupsIgnoredOutlivesAHangup) {
    testhost::Process helper("/usr/bin/nohup", {helperBinary(), "--bridge-stdio", "--localstore=" + store()});
    ASSERT_TRUE(helper.waitForStderr("NativeBridge connected", 10s)) << helper.stderrText();
    helper.kill(SIGHUP);
    EXPECT_FALSE(helper.waitExit(500ms)) << helper.stderrText();
    EXPECT_EQ(helper.stderrText().find("SIGHUP received"), std::string::npos);
    helper.kill(SIGTERM);
    auto status = helper.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

namespace {

// The helper over standard input/output started with one standard descriptor closed: standard input is a
// pipe the test holds open (the host never seems to go), standard output and error are files under `home`.
// Its exit status, or nothing when it was still running after `limit` (it is then killed).
std::optional<int> runWithDescriptorClosed(int closed, const std::vector<std::string>& arguments,
                                           const std::filesystem::path& out, const std::filesystem::path& err,
                                           std::chrono::milliseconds limit) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closed == 0) posix_spawn_file_actions_addclose(&actions, 0);
    else posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (closed == 1) posix_spawn_file_actions_addclose(&actions, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (closed == 2) posix_spawn_file_actions_addclose(&actions, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    const std::string binary = helperBinary();
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (failed != 0) {
        ::close(in[1]);
        return std::nullopt;
    }
    std::optional<int> result;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result = status;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!result) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ::close(in[1]);
    return result;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A helper that cannot keep the host's standard input and output, or cannot point its own standard output
// at standard error, would hang on a link it does not have or write log lines into the host's frames: it
// ends at once with an error instead, and writes nothing on the host's stream.
TEST_F(HelperProcess, AStdioHelperMissingAStandardDescriptorEndsAtOnceWithAnError) {
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const auto out = home / ("stdout-" + std::to_string(closed));
        const auto err = home / ("stderr-" + std::to_string(closed));
        auto status = runWithDescriptorClosed(closed, {"--bridge-stdio", "--localstore=" + store()}, out, err, 5s);
        ASSERT_TRUE(status) << "still running after 5 s:\n" << fileText(err) << fileText(out);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
        if (closed != 1) {
            EXPECT_EQ(fileText(out), "") << "written on the host's stream";
        }
        if (closed != 2) {
            EXPECT_NE(fileText(err).find("[MacHelper] cannot keep standard input/output for the host link: "),
                      std::string::npos)
                << fileText(err);
        }
    }
}

// Started with standard descriptors closed (as "<&- >&- 2>&-" does), the helper's own descriptors must not
// take their places: its log lines would be written into whatever did (the signal descriptor, the main
// loop's wake counter). Those read and write nothing instead, and the helper runs and ends as usual.
TEST_F(HelperProcess, AHelperStartedWithoutStandardDescriptorsRunsAndEndsAsUsual) {
    const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        SCOPED_TRACE("closed: " + testing::PrintToString(closed));
        testhost::TcpListener listener;
        const auto err = home / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2}) {
            if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
                posix_spawn_file_actions_addclose(&actions, fd);
            } else if (fd == 0) {
                posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            } else {
                posix_spawn_file_actions_addopen(&actions, fd, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            }
        }
        const std::string binary = helperBinary();
        const std::string port = "--bridge-port=" + std::to_string(listener.port());
        const std::string localStore = "--localstore=" + store();
        char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(port.c_str()),
                        const_cast<char*>(localStore.c_str()), nullptr};
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(failed, 0);
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } reaper{pid};

        auto link = listener.accept(10s);
        ASSERT_TRUE(link) << fileText(err);
        auto status = request(*link, "session.status", json::object(), 5s);
        ASSERT_TRUE(status && (*status)["ok"] == true) << fileText(err);
        for (int fd : closed) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
            EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
        }

        const auto sentAt = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        int exit = 0;
        while (waitpid(pid, &exit, WNOHANG) == 0 && std::chrono::steady_clock::now() - sentAt < 5s) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_LT(std::chrono::steady_clock::now() - sentAt, 5s) << "still running 5 s after SIGTERM\n" << fileText(err);
        reaper.pid = -1;
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
    }
}

// Every way the host can go away over standard input/output ends the real helper through its normal
// termination: exit status 0, never a signal (a closed reader must not become SIGPIPE, status 141).
TEST_F(HelperProcess, EveryWayTheStdioHostGoesAwayEndsTheHelperNormally) {
    enum class Ending { closedStdin, closedStdoutReader, stdinFromDevNull, invalidLength };
    for (Ending ending : {Ending::closedStdin, Ending::closedStdoutReader, Ending::stdinFromDevNull, Ending::invalidLength}) {
        SCOPED_TRACE(static_cast<int>(ending));
        testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()},
                                 testhost::Process::Options{ending == Ending::stdinFromDevNull});
        ASSERT_TRUE(helper.started());
        if (ending != Ending::stdinFromDevNull) {
            ASSERT_TRUE(helper.waitForStderr("NativeBridge connected (stdio)", 10s)) << helper.stderrText();
        }
        switch (ending) {
            case Ending::closedStdin:
                helper.closeStdin();
                break;
            case Ending::closedStdoutReader:
                helper.closeStdoutReader();
                helper.connection().sendRequest("session.status", json::object());  // its reply cannot be written
                break;
            case Ending::stdinFromDevNull:
                break;
            case Ending::invalidLength:
                helper.connection().sendRaw(std::string("\xff\xff\xff\xff", 4));
                break;
        }
        auto status = helper.waitExit(10s);
        ASSERT_TRUE(status) << helper.stderrText();
        EXPECT_TRUE(WIFEXITED(*status)) << "signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
        if (WIFEXITED(*status)) {
            EXPECT_EQ(WEXITSTATUS(*status), 0);
        }
    }
}

namespace {

// One helper and its link, over standard input/output or over TCP.
struct LinkedHelper {
    std::unique_ptr<testhost::TcpListener> listener;
    std::unique_ptr<testhost::Process> process;
    std::unique_ptr<testhost::Connection> tcp;

    LinkedHelper(bool overTcp, const std::string& store) {
        if (overTcp) {
            listener = std::make_unique<testhost::TcpListener>();
            process = std::make_unique<testhost::Process>(
                helperBinary(), std::vector<std::string>{"--bridge-port=" + std::to_string(listener->port()),
                                                         "--localstore=" + store},
                testhost::Process::Options{true});
            tcp = listener->accept(10s);
        } else {
            process = std::make_unique<testhost::Process>(
                helperBinary(), std::vector<std::string>{"--bridge-stdio", "--localstore=" + store});
        }
    }
    bool linked() const { return process->started() && (!listener || tcp); }
    testhost::Connection& link() { return tcp ? *tcp : process->connection(); }
};

// An envelope whose payload holds `levels` objects inside each other (about 6 bytes a level).
std::string nestedFrame(const std::string& head, int levels) {
    std::string body = head + R"(,"payload":)";
    for (int i = 0; i < levels; ++i) body += R"({"a":)";
    body += "1";
    body.append(static_cast<size_t>(levels), '}');
    body += "}";
    return testhost::rawFrame(static_cast<uint32_t>(body.size()), body);
}

}  // namespace

TEST_F(HelperProcess, DeeplyNestedMessagesLeaveTheHelperAndItsRecordingRunning) {
    for (bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "tcp" : "stdio");
        // Speech from the start of each recording: the sentence lasts under 12 s, and on a busy machine
        // the first helper alone can take that long.
        players.clear();
        playSpeech();
        const std::string id = overTcp ? "nested-tcp" : "nested-stdio";
        LinkedHelper helper(overTcp, store());
        ASSERT_TRUE(helper.linked()) << helper.process->stderrText();
        auto& link = helper.link();
        auto started = request(link, "session.start", startPayload(id));
        ASSERT_TRUE(started && (*started)["ok"] == true) << helper.process->stderrText();
        std::this_thread::sleep_for(2s);

        // 100,000 levels in some 600 KB, far under the frame limit: as an event, as a request and as a
        // response. Each is unusable and dropped without a reply.
        link.sendRaw(nestedFrame(R"({"kind":"event","name":"marlet.status")", 100000));
        link.sendRaw(nestedFrame(R"({"kind":"request","id":"DEEP-1","name":"overlay.notificationPrefs.update")", 100000));
        link.sendRaw(nestedFrame(R"({"kind":"response","replyTo":"DEEP-2","ok":true)", 100000));

        auto status = request(link, "session.status", json::object(), 5s);
        ASSERT_TRUE(status) << "no answer after the nested messages:\n" << helper.process->stderrText();
        EXPECT_EQ((*status)["payload"]["state"], "recording");
        EXPECT_EQ((*status)["payload"]["localSessionId"], id);
        EXPECT_FALSE(link.waitForResponse("DEEP-1", 0ms));
        std::this_thread::sleep_for(1s);

        auto stopped = request(link, "session.stop", {{"localSessionId", id}});
        ASSERT_TRUE(stopped && (*stopped)["ok"] == true) << helper.process->stderrText();
        ASSERT_TRUE(link.waitForEvent("session.ended", 5s));
        const auto chunks = (*stopped)["payload"]["chunkCount"].get<int64_t>();
        EXPECT_GE(chunks, 1) << helper.process->stderrText();
        EXPECT_EQ(static_cast<int64_t>(rows(id).size()), chunks);
        EXPECT_EQ(sessionRow(id).status, "ended");

        helper.process->kill(SIGTERM);
        auto exited = helper.process->waitExit(5s);
        ASSERT_TRUE(exited);
        EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
    }
}

TEST_F(HelperProcess, SigtermEndsTheHelperWithinThreeSecondsWhenTheHostHasStoppedReading) {
    playSpeech();
    for (bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "tcp" : "stdio");
        const std::string id = overTcp ? "deaf-tcp" : "deaf-stdio";
        LinkedHelper helper(overTcp, store());
        ASSERT_TRUE(helper.linked()) << helper.process->stderrText();
        auto& link = helper.link();
        auto started = request(link, "session.start", startPayload(id));
        ASSERT_TRUE(started && (*started)["ok"] == true) << helper.process->stderrText();
        std::this_thread::sleep_for(1500ms);

        // The host stops reading and asks for some 6 MB of replies (each echoes its 100 KB name), more
        // than a pipe or the sockets' buffers hold: the helper's writes now wait on the host.
        link.stopReading();
        const std::string name = "session." + std::string(100 * 1024, 'x');
        for (int i = 0; i < 64; ++i) link.sendRequest(name);
        std::this_thread::sleep_for(300ms);

#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers slow the final flush down, and the leak check at exit is part of the process's
        // life: on a machine with every core busy it alone took up to 3.4 s after main had returned.
        const auto limit = 8000ms;
#else
        const auto limit = 3000ms;
#endif
        const auto sentAt = std::chrono::steady_clock::now();
        helper.process->kill(SIGTERM);
        auto status = helper.process->waitExit(limit);
        ASSERT_TRUE(status) << "still running " << limit.count() << " ms after SIGTERM:\n" << helper.process->stderrText();
        EXPECT_LT(std::chrono::steady_clock::now() - sentAt, limit);
        EXPECT_TRUE(WIFEXITED(*status)) << *status;
        if (WIFEXITED(*status)) {
            EXPECT_EQ(WEXITSTATUS(*status), 0);
        }
        auto row = sessionRow(id);
        EXPECT_EQ(row.status, "ended");
        EXPECT_TRUE(row.hasEndTime);
    }
}

// A host that never reads the helper's standard error, whose pipe fills early and stays full: its requests
// are answered and the recording's levels keep coming all the same, and closing the helper's input or
// SIGTERM ends the helper through its normal termination with the session finished.
TEST_F(HelperProcess, AHostThatNeverReadsTheLogIsAnsweredAndEndsTheHelperWithItsSessionFinished) {
    playSpeech();
    for (bool bySigterm : {false, true}) {
        SCOPED_TRACE(bySigterm ? "SIGTERM" : "closed stdin");
        const std::string id = bySigterm ? "unread-log-term" : "unread-log-eof";
        testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()},
                                 testhost::Process::Options{.stderrUnread = true});
        auto& link = helper.connection();
        auto started = request(link, "session.start", startPayload(id));
        ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
        // Each of these is logged: together far more than the pipe holds.
        for (int i = 1; i <= 100; ++i) {
            link.sendEvent("marlet.status",
                           Json{{"sessionId", std::string(100, 'x')}, {"processingStatus", "recording"}});
            if (i % 10 != 0) continue;
            // One request answered on the main thread, which logs each event, and one by the recorder.
            auto shortcut = request(link, "overlay.shortcut.get", json::object(), 5s);
            ASSERT_TRUE(shortcut) << "no answer from the main thread after " << i << " host events";
            EXPECT_EQ((*shortcut)["ok"], true) << shortcut->dump();
            auto status = request(link, "session.status", json::object(), 5s);
            ASSERT_TRUE(status) << "no answer from the recorder after " << i << " host events";
            EXPECT_EQ((*status)["payload"]["state"], "recording");
        }
        const size_t levels = events(link, "audio.level").size();
        std::this_thread::sleep_for(1s);
        EXPECT_GT(events(link, "audio.level").size(), levels + 5) << "the recording's levels stopped";

        const auto endedAt = std::chrono::steady_clock::now();
        if (bySigterm) {
            helper.kill(SIGTERM);
        } else {
            helper.closeStdin();
        }
        expectNormalExitWithin(helper, endedAt, 3000ms, 8000ms);
        auto row = sessionRow(id);
        EXPECT_EQ(row.status, "ended");
        EXPECT_TRUE(row.hasEndTime);
    }
}

TEST_F(HelperProcess, RequestsAfterSigtermAreAnsweredShuttingDown) {
    playSpeech();
    testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    auto& link = helper.connection();
    auto started = request(link, "session.start", startPayload("term-1"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << helper.stderrText();
    std::this_thread::sleep_for(1s);

    helper.kill(SIGTERM);
    ASSERT_TRUE(helper.waitForStderr("SIGTERM received; flushing recording before exit", 5s)) << helper.stderrText();
    const std::vector<std::pair<std::string, Json>> asked = {
        {"session.start", startPayload("term-2")},
        {"session.status", json::object()},
        {"overlay.shortcut.get", json::object()},
        {"recording.noiseSuppression.update", {{"level", "high"}}},
        {"permission.systemAudio", json::object()},
    };
    std::vector<std::string> ids;
    for (const auto& [name, payload] : asked) ids.push_back(link.sendRequest(name, payload));
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(asked[i].first);
        auto reply = link.waitForResponse(ids[i], 5s);
        ASSERT_TRUE(reply) << helper.stderrText();
        EXPECT_EQ((*reply)["ok"], false);
        EXPECT_EQ((*reply)["error"], (Json{{"code", "HELPER_SHUTTING_DOWN"}, {"message", "helper is shutting down"}}));
    }
    auto status = helper.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(sessionRow("term-1").status, "ended");
    EXPECT_EQ(sessionRow("term-2").status, "");  // never opened
}

TEST_F(HelperProcess, AListenerOfAnotherUserOnTheHostsPortGetsNothingAndOursIsConnectedAfterIt) {
    if (!ForeignListener::available()) GTEST_SKIP() << "starting a listener as another user needs root";
    int port = 0;
    {
        testhost::TcpListener probe(/*listenNow=*/false);
        port = probe.port();
    }
    auto foreign = std::make_unique<ForeignListener>(port);
    ASSERT_TRUE(foreign->listening());
    testhost::Process helper(helperBinary(), {"--bridge-port=" + std::to_string(port), "--localstore=" + store()},
                             testhost::Process::Options{true});
    // Refused with one line each time, then the usual back-off (250, 500, 1000 ms ...).
    ASSERT_TRUE(helper.waitForStderr("NativeBridge reconnect in 1000ms", 10s)) << helper.stderrText();
    EXPECT_NE(helper.stderrText().find("NativeBridge failed: listening end at 127.0.0.1:" + std::to_string(port) +
                                       " belongs to uid 65534"),
              std::string::npos)
        << helper.stderrText();
    EXPECT_EQ(helper.stderrText().find("NativeBridge connected"), std::string::npos);
    auto tally = foreign->letGo();
    ASSERT_TRUE(tally);
    EXPECT_GE(tally->connections, 3u);
    EXPECT_EQ(tally->bytes, 0u) << "the other user's listener was sent something";

    testhost::TcpListener ours(/*listenNow=*/true, port);
    auto link = ours.accept(10s);
    ASSERT_TRUE(link) << helper.stderrText();
    auto status = request(*link, "session.status", json::object(), 5s);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["payload"]["state"], "idle");
    helper.kill(SIGTERM);
    EXPECT_TRUE(helper.waitExit(5s));
}

// The host that owns the helper dies: the helper finishes the running session and ends through its normal
// termination (status 0) within 3 s, the owner check's 2 s period included.
TEST_F(HelperProcess, TheHelperEndsCleanlyWithinThreeSecondsOfItsOwnersDeath) {
    playSpeech();
    const pid_t owner = startStandInOwner(home / "tmp" / "plovin-pill-owner.pendrik.pid");
    ASSERT_GT(owner, 0);
    testhost::Process helper(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    auto& link = helper.connection();
    auto started = request(link, "session.start", startPayload("owner-1"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "") << helper.stderrText();
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(helper.waitExit(0ms)) << "the helper must run while its owner lives";

    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    // Under the sanitizers the final flush alone may take 4 s, and more on a busy machine.
    expectNormalExitWithin(helper, std::chrono::steady_clock::now(), 3000ms, 8000ms);
    EXPECT_NE(helper.stderrText().find("owner pid missing -> " + std::to_string(owner) + ", terminating helper"),
              std::string::npos)
        << helper.stderrText();
    auto ended = link.waitForEvent("session.ended", 2s);
    ASSERT_TRUE(ended) << helper.stderrText();
    EXPECT_EQ((*ended)["payload"]["reason"], "terminated");
    auto row = sessionRow("owner-1");
    EXPECT_EQ(row.status, "ended");
    EXPECT_TRUE(row.hasEndTime);
}
