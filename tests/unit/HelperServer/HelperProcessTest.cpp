// The helper binary end to end: started by a test host over standard input/output or TCP, on a private
// PulseAudio daemon with speech playing into the virtual microphone and the speakers. These run in real
// time (a few seconds each).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestHostConnection.h"
#include "TestHostProcess.h"
#include "TestHostTcpListener.h"
#include "support/AudioServerTest.h"
#include "support/Mp3Decode.h"
#include "support/PulseRig.h"
#include "support/Speech.h"
#include "support/StoreRows.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;
using testhost::Json;
using nlohmann::json;

namespace {

std::string helperBinary() { return std::string(PILL_BINARY_DIR) + "/plovin-pill"; }

struct Row {
    std::string status;
    bool hasEndTime = false;
};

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

    void SetUp() override {
        AudioServerTest::SetUp();
        if (IsSkipped()) return;
        // Every helper gets its own settings, data and runtime folders: nothing touches the user's, and
        // helpers of parallel tests never see each other as "the running instance".
        for (const char* sub : {"config", "data", "runtime"}) std::filesystem::create_directories(home / sub);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    }

    std::string store() const { return (home / "store").string(); }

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

    Row sessionRow(const std::string& id) {
        const std::string sql = "SELECT session_status, end_time IS NOT NULL FROM sessions WHERE local_session_id = ?";
        auto rows = readStoreRows(home / "store" / "pendrik.db", sql, {id});
        if (rows.empty()) return Row{};
        return Row{rows[0][0].value_or(""), rows[0][1] == "1"};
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
    auto status = helper.waitExit(5s);
    auto took = std::chrono::steady_clock::now() - sentAt;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The session gets at most 2 s to finish and the link half a second to drain.
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(took, 4000ms);  // the sanitizers slow the final flush down
#else
    EXPECT_LT(took, 2500ms);
#endif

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
    testhost::Process first(helperBinary(), {"--bridge-stdio", "--localstore=" + store()});
    ASSERT_TRUE(first.waitForStderr("NativeBridge connected", 10s)) << first.stderrText();
    // The first helper opens its instance socket once it has launched.
    const auto socket = home / "runtime" / "plovin-pill" / "instance.sock";
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket));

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
