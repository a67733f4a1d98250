// The real helper with and without a display: on a private X server it runs Qt's event loop and still
// answers, records and ends as before; with no display, or one that cannot be reached, it says once that
// the overlay is off and works exactly as without an overlay. These run in real time (seconds each).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "Platform/UniqueFd.h"
#include "Platform/X11Display.h"
#include "TestHostConnection.h"
#include "TestHostProcess.h"
#include "support/CompiledLocale.h"
#include "support/DesktopHelperTest.h"
#include "support/Mp3Decode.h"
#include "support/Pipes.h"
#include "support/StoreRows.h"
#include "support/X11Server.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;
using testhost::Json;

namespace {

const std::string kNoDisplayLine = "[MacHelper] overlay disabled: no display (";
const std::string kNoModuleLine = "[MacHelper] overlay disabled: overlay module not loaded (";
const std::string kDisplayLostLine = "[MacHelper] overlay disabled: display lost (the connection to the X server at ";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Fills the pipe that is process `pid`'s descriptor `fd` to its last byte, as writes that wait for room
// leave a pipe whose reader has stopped. The helper's own log lines stop short of that: they go out only
// while a page of the pipe is free.
bool fillToTheLastByte(int pid, int fd) {
    // A description of the pipe's own, whose flags the helper does not share.
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const UniqueFd filler(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return filler && test::fillToTheLastByte(filler.get());
}

bool exitedNormally(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

class DisplayProcess : public DesktopHelperTest {
protected:
    std::optional<Json> request(testhost::Connection& c, const std::string& name, const Json& payload,
                                std::chrono::milliseconds timeout = 15s) {
        return c.waitForResponse(c.sendRequest(name, payload), timeout);
    }

    static Json startPayload(const std::string& id) {
        return {{"localSessionId", id}, {"workspaceId", "w1"}, {"userOid", "u1"}, {"systemAudio", true},
                {"deviceLabel", "Rig Microphone"}};
    }

    // A short session from start to stop: chunks announced, stored as MP3 files and rows, the session ended.
    // The speech starts again with each session: the sentences last under 12 s, and on a busy machine a
    // helper's start (the toolkit, the models) and the requests before the session can take that long.
    void recordSession(testhost::Process& helper, const std::string& id) {
        players.clear();
        playSpeech();
        auto& link = helper.connection();
        auto started = request(link, "session.start", startPayload(id));
        ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "") << helper.stderrText();
        std::this_thread::sleep_for(3s);
        auto stopped = request(link, "session.stop", {{"localSessionId", id}});
        ASSERT_TRUE(stopped && (*stopped)["ok"] == true) << (stopped ? stopped->dump() : "") << helper.stderrText();
        ASSERT_TRUE(link.waitForEvent("session.ended", 5s)) << helper.stderrText();
        const auto chunks = (*stopped)["payload"]["chunkCount"].get<int64_t>();
        EXPECT_GE(chunks, 1);
        const auto rows = readStoreRows(home / "store" / "pendrik.db",
                                        "SELECT chunk_name FROM chunks WHERE local_session_id = ?", {id});
        EXPECT_EQ(static_cast<int64_t>(rows.size()), chunks);
        int64_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(home / "store" / "audio-chunks" / id)) {
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(entry.path().extension(), ".mp3");
            EXPECT_GT(decodeMp3File(entry.path().string()).samples.size(), 0u);
            ++files;
        }
        EXPECT_EQ(files, chunks);
        auto status = readStoreRows(home / "store" / "pendrik.db",
                                    "SELECT session_status FROM sessions WHERE local_session_id = ?", {id});
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0][0].value_or(""), "ended");
    }
};

TEST_F(DisplayProcess, TheDesktopIsWhatTheTestsTakeItFor) {
    // The display answers, the ordinary window was mapped by the manager stand-in and holds the focus, and
    // no helper is on the display yet.
    EXPECT_TRUE(X11Display::check(xvfb->display()).reachable);
    const auto mapped = windowManager->mappedWindows();
    EXPECT_NE(std::find(mapped.begin(), mapped.end(), focusedWindow->window()), mapped.end());
    EXPECT_TRUE(focusedWindow->hasFocus());
    EXPECT_FALSE(helperIsOnTheDisplay());
    // The stand-in meeting application records from the microphone while it lives.
    const int before = rig().clientRecordStreams();
    {
        auto meeting = takeMicrophone();
        ASSERT_TRUE(meeting->started());
        EXPECT_TRUE(eventually([&] { return rig().clientRecordStreams() == before + 1; }, 5000));
    }
    EXPECT_TRUE(eventually([&] { return rig().clientRecordStreams() == before; }, 5000));
}

TEST_F(DisplayProcess, WithoutAReachableDisplayTheHelperSaysSoOnceAndWorksAsBefore) {
    struct Case {
        const char* what;
        std::optional<std::string> display;
        std::string reason;
        bool endBySigterm;
    };
    // A server that takes the connection and never answers, as a stopped one does: the helper gives up on
    // it after its wait, before it reads its termination signals.
    SilentXServer silent;
    ASSERT_FALSE(silent.display().empty());
    const std::string silentReason = "the X server at " + silent.display() + " did not answer within 2.0 s";
    const std::vector<Case> cases = {
        {"DISPLAY unset", std::nullopt, "DISPLAY is not set", false},
        {"a dead display", std::string(":65000"), "cannot connect to the X server at :65000", true},
        {"a display that never answers", silent.display(), silentReason, true},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironment noDisplay("DISPLAY", c.display);
        auto helper = startHelper();
        ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
        const std::string line = kNoDisplayLine + c.reason + ")\n";
        EXPECT_EQ(occurrences(helper->stderrText(), line), 1u) << helper->stderrText();
        EXPECT_EQ(occurrences(helper->stderrText(), kNoDisplayLine), 1u);

        // Requests that the main thread answers, and a session from start to stop.
        auto shortcut = request(helper->connection(), "overlay.shortcut.get", Json::object());
        ASSERT_TRUE(shortcut && (*shortcut)["ok"] == true) << helper->stderrText();
        recordSession(*helper, "no-display-" + std::to_string(++run));
        EXPECT_FALSE(helper->connection().sawBadFrame());

        if (c.endBySigterm) {
            helper->kill(SIGTERM);
        } else {
            helper->closeStdin();
        }
        // As long as the other ends here: a sanitizer build's leak check at exit takes seconds on a busy
        // machine (the three-second promise has its own test).
        EXPECT_TRUE(exitedNormally(helper->waitExit(10s))) << helper->stderrText();
        EXPECT_FALSE(helperIsOnTheDisplay());
    }
}

TEST_F(DisplayProcess, OnADisplayWithoutItsOverlayModuleTheHelperSaysWhyOnceAndWorksAsBefore) {
    // A copy of the helper in a folder of its own, with its resources but no working overlay module beside it.
    const auto bare = folder() / "bare";
    std::filesystem::create_directories(bare);
    std::filesystem::copy_file(helperBinary(), bare / "plovin-pill");
    std::filesystem::create_directory_symlink(std::filesystem::path(PILL_BINARY_DIR) / "resources", bare / "resources");
    struct Case {
        const char* what;
        std::optional<std::string> moduleText;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no module", std::nullopt, "cannot open shared object file"},
        {"a module that is no shared object", std::string(4096, 'x'), "invalid ELF header"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.moduleText) std::ofstream(bare / "plovin-pill-overlay.so") << *c.moduleText;
        testhost::Process helper((bare / "plovin-pill").string(), {"--bridge-stdio", "--localstore=" + store()});
        ASSERT_TRUE(helper.waitForStderr("NativeBridge connected (stdio)", 10s)) << helper.stderrText();
        const std::string log = helper.stderrText();
        EXPECT_EQ(occurrences(log, kNoModuleLine), 1u) << log;
        const auto at = log.find(kNoModuleLine);
        ASSERT_NE(at, std::string::npos);
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find((bare / "plovin-pill-overlay.so").string()), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(log.find(kNoDisplayLine), std::string::npos);

        auto shortcut = request(helper.connection(), "overlay.shortcut.get", Json::object());
        ASSERT_TRUE(shortcut && (*shortcut)["ok"] == true) << helper.stderrText();
        recordSession(helper, "no-module-" + std::to_string(++run));
        EXPECT_FALSE(helper.connection().sawBadFrame());
        EXPECT_FALSE(helperIsOnTheDisplay());
        helper.closeStdin();
        EXPECT_TRUE(exitedNormally(helper.waitExit(10s))) << helper.stderrText();
    }
}

TEST_F(DisplayProcess, OnADisplayTheHelperRunsQtsLoopAnswersRecordsAndEndsOnSigterm) {
    // Qt's platform is chosen by the helper, whatever the session asks for.
    ScopedEnvironment platform("QT_QPA_PLATFORM", std::string("wayland"));
    auto helper = startHelper();
    auto& link = helper->connection();
    ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
    EXPECT_EQ(helper->stderrText().find(kNoDisplayLine), std::string::npos) << helper->stderrText();
    EXPECT_TRUE(eventually([&] { return helperIsOnTheDisplay(); }, 5000));

    // Main-thread requests, a microphone report and a session: all served from Qt's event loop.
    auto prefs = request(link, "overlay.notificationPrefs.update", {{"meetingIsSummarized", false}});
    ASSERT_TRUE(prefs && (*prefs)["ok"] == true) << helper->stderrText();
    EXPECT_EQ((*prefs)["payload"]["meetingIsSummarized"], false);
    auto meeting = takeMicrophone();
    auto usage = link.waitForEvent("microphone.usage.changed", 10s);
    ASSERT_TRUE(usage) << helper->stderrText();
    EXPECT_EQ((*usage)["payload"]["isInUse"], true);
    recordSession(*helper, "display-1");

    // Another program's window keeps the focus; only frames reached the host's stream.
    EXPECT_TRUE(focusedWindow->hasFocus());
    EXPECT_FALSE(link.sawBadFrame());

    auto started = request(link, "session.start", startPayload("display-2"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << helper->stderrText();
    std::this_thread::sleep_for(1500ms);
    const auto sentAt = std::chrono::steady_clock::now();
    helper->kill(SIGTERM);
    auto status = helper->waitExit(10s);
    EXPECT_TRUE(exitedNormally(status)) << helper->stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 8s);
    auto ended = link.waitForEvent("session.ended", 2s);
    ASSERT_TRUE(ended) << helper->stderrText();
    EXPECT_EQ((*ended)["payload"]["reason"], "terminated");
    EXPECT_NE(helper->stderrText().find("[MacHelper] SIGTERM received; flushing recording before exit"),
              std::string::npos);
}

TEST_F(DisplayProcess, OnADesktopThatAsksForAThemeAndAnInputMethodTheHelperLoadsNeitherPlugin) {
    // A GNOME session with an input method: an ordinary Qt application there loads the GTK theme plugin
    // (where it is installed) and the input method's plugin. The overlay draws its own look and never
    // takes the keyboard.
    ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", std::string("GNOME"));
    ScopedEnvironment inputMethod("QT_IM_MODULE", std::string("ibus"));
    auto helper = startHelper();
    ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
    ASSERT_TRUE(eventually([&] { return helperIsOnTheDisplay(); }, 5000));
    std::ifstream in("/proc/" + std::to_string(helper->pid()) + "/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(maps.find("libqxcb.so"), std::string::npos) << "the toolkit is not on the display";
    EXPECT_EQ(maps.find("/platforminputcontexts/"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("/platformthemes/"), std::string::npos) << maps;
}

TEST_F(DisplayProcess, OnADisplayTheHelperEndsCleanlyWhenItsOwnerGoes) {
    const pid_t owner = startStandInOwner(home / "tmp" / "plovin-pill-owner.pendrik.pid");
    ASSERT_GT(owner, 0);
    auto helper = startHelper();
    ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
    EXPECT_TRUE(eventually([&] { return helperIsOnTheDisplay(); }, 5000));
    EXPECT_FALSE(helper->waitExit(2500ms)) << "the helper must run while its owner lives";

    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    EXPECT_TRUE(exitedNormally(helper->waitExit(10s))) << helper->stderrText();
    EXPECT_NE(helper->stderrText().find("owner pid missing -> " + std::to_string(owner) + ", terminating helper"),
              std::string::npos)
        << helper->stderrText();
}

TEST_F(DisplayProcess, OnADisplayAUrlFromASecondProcessReachesTheRunningHelper) {
    auto helper = startHelper();
    ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
    const auto socket = home / "runtime" / "plovin-pill" / "instance.sock";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, 5000));

    testhost::Process urlOnly(helperBinary(), {"plovin-pill://toggle"}, testhost::Process::Options{true});
    EXPECT_TRUE(exitedNormally(urlOnly.waitExit(5s))) << urlOnly.stderrText();
    // The delivering process neither logs about the display nor touches it.
    EXPECT_EQ(urlOnly.stderrText().find(kNoDisplayLine), std::string::npos);
    EXPECT_FALSE(helper->waitExit(300ms)) << "the running helper must not end for a URL";
    auto status = request(helper->connection(), "session.status", Json::object(), 5s);
    ASSERT_TRUE(status) << helper->stderrText();
    EXPECT_EQ((*status)["payload"]["state"], "idle");

    helper->closeStdin();
    EXPECT_TRUE(exitedNormally(helper->waitExit(5s))) << helper->stderrText();
}

TEST_F(DisplayProcess, ADisplayThatGoesAwayWhileRecordingCostsTheOverlayAloneAndTheHelperGoesOn) {
    playSpeech();
    auto helper = startHelper();
    auto& link = helper->connection();
    ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
    ASSERT_TRUE(eventually([&] { return helperIsOnTheDisplay(); }, 5000));
    auto started = request(link, "session.start", startPayload("display-gone"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << helper->stderrText();
    std::this_thread::sleep_for(1500ms);

    // The X server ends under the helper, as Xwayland crashing or a remote display restarting does.
    const std::string lostLine = kDisplayLostLine + xvfb->display() + " broke, X connection error ";
    xvfb->stop();
    ASSERT_TRUE(helper->waitForStderr(lostLine, 5s)) << helper->stderrText();
    EXPECT_FALSE(helper->waitExit(500ms)) << "the helper must outlive its display\n" << helper->stderrText();

    // The main thread still answers, and the session still records.
    auto status = request(link, "session.status", Json::object(), 5s);
    ASSERT_TRUE(status) << helper->stderrText();
    EXPECT_EQ((*status)["payload"]["state"], "recording") << status->dump();
    std::this_thread::sleep_for(1500ms);
    auto stopped = request(link, "session.stop", {{"localSessionId", "display-gone"}});
    ASSERT_TRUE(stopped && (*stopped)["ok"] == true) << (stopped ? stopped->dump() : "") << helper->stderrText();
    auto ended = link.waitForEvent("session.ended", 5s);
    ASSERT_TRUE(ended) << helper->stderrText();
    EXPECT_EQ((*ended)["payload"]["reason"], "stopped");
    const auto chunks = (*stopped)["payload"]["chunkCount"].get<int64_t>();
    EXPECT_GE(chunks, 1);
    int64_t announced = 0;
    while (link.waitForEvent("chunk_ready", 0ms)) ++announced;
    EXPECT_EQ(announced, chunks);
    const auto rows = readStoreRows(home / "store" / "pendrik.db",
                                    "SELECT chunk_name FROM chunks WHERE local_session_id = ?", {"display-gone"});
    EXPECT_EQ(static_cast<int64_t>(rows.size()), chunks);
    const StoredSession session = storedSession(home / "store" / "pendrik.db", "display-gone");
    EXPECT_EQ(session.status, "ended");
    EXPECT_TRUE(session.hasEndTime);

    // Everything but the overlay works on, as on a helper that started without a display.
    auto shortcut = request(link, "overlay.shortcut.get", Json::object());
    ASSERT_TRUE(shortcut && (*shortcut)["ok"] == true) << helper->stderrText();
    recordSession(*helper, "after-display-gone");
    EXPECT_FALSE(link.sawBadFrame());
    helper->kill(SIGTERM);
    EXPECT_TRUE(exitedNormally(helper->waitExit(10s))) << helper->stderrText();
    EXPECT_NE(helper->stderrText().find("[MacHelper] SIGTERM received; flushing recording before exit"),
              std::string::npos);
    EXPECT_EQ(occurrences(helper->stderrText(), kDisplayLostLine), 1u) << helper->stderrText();
}

// A host that has stopped reading the helper's standard error, whose pipe is full when the display goes:
// Qt's warning about it is dropped as any log line is, rather than hold the main thread, and the helper goes
// on without the display, answers, and ends on SIGTERM with its session finished.
TEST_F(DisplayProcess, ADisplayThatGoesAwayWhileTheHostIgnoresTheLogCostsTheOverlayAlone) {
    playSpeech();
    auto helper = startHelper({}, testhost::Process::Options{.stderrUnread = true});
    auto& link = helper->connection();
    ASSERT_TRUE(eventually([&] { return helperIsOnTheDisplay(); }, 10000));
    auto started = request(link, "session.start", startPayload("display-gone-unread"));
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
    auto shortcut = request(link, "overlay.shortcut.get", Json::object(), 5s);
    ASSERT_TRUE(shortcut && (*shortcut)["ok"] == true) << "no answer from the main thread on the display";
    ASSERT_TRUE(fillToTheLastByte(helper->pid(), STDERR_FILENO));

    xvfb->stop();
    // Qt notices within moments; the main thread then answers, without Qt, or not at all.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(helper->waitExit(500ms)) << "the helper must outlive its display";
    shortcut = request(link, "overlay.shortcut.get", Json::object(), 5s);
    ASSERT_TRUE(shortcut) << "no answer from the main thread once the display went";
    EXPECT_EQ((*shortcut)["ok"], true) << shortcut->dump();
    auto status = request(link, "session.status", Json::object(), 5s);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["payload"]["state"], "recording") << status->dump();

    helper->kill(SIGTERM);
    EXPECT_TRUE(link.waitForEvent("session.ended", 5s)) << "SIGTERM did not finish the session";
    EXPECT_TRUE(exitedNormally(helper->waitExit(10s)));
    const StoredSession session = storedSession(home / "store" / "pendrik.db", "display-gone-unread");
    EXPECT_EQ(session.status, "ended");
    EXPECT_TRUE(session.hasEndTime);
    EXPECT_FALSE(link.sawBadFrame());
}

TEST_F(DisplayProcess, UnderAUsersCommaDecimalLocaleTheHelpersLogWritesNumbersWithAPoint) {
    const std::string name = "de_DE.UTF-8";
    const CompiledLocale locale = compiledLocale(name);
    ASSERT_TRUE(locale.error.empty()) << locale.error;
    std::unique_ptr<testhost::Process> helper;
    {
        // The helper's alone: the speech players started later keep the test's own locale.
        ScopedEnvironment path("LOCPATH", locale.folder);
        ScopedEnvironment user("LC_ALL", name);
        helper = startHelper();
    }
    ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
    ASSERT_TRUE(eventually([&] { return helperIsOnTheDisplay(); }, 5000));
    recordSession(*helper, "locale-1");
    helper->closeStdin();
    EXPECT_TRUE(exitedNormally(helper->waitExit(10s))) << helper->stderrText();

    const std::string log = helper->stderrText();
    const std::string start = "[MacHelper] recorder: ended locale-1 ";
    const auto at = log.find(start);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at) + " ";
    const std::string level = "(n/a|-?[0-9]+\\.[0-9]dBFS)";
    const std::pair<const char*, std::string> fields[] = {
        {"micRms", level},       {"micPeak", level},      {"preFloorRms", level},   {"preFloorPeak", level},
        {"floor", level},        {"micFloor", level},     {"micThreshold", level},  {"micGainDb", level},
        {"systemGainDb", level}, {"aecErleDb", "(none|-?[0-9]+\\.[0-9])"}, {"aecDivergent", "(none|[0-9]+\\.[0-9]{2})"},
    };
    for (const auto& [key, form] : fields) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(std::regex_search(line, std::regex(std::string(" ") + key + "=" + form + " "))) << line;
    }
}
