// How the audio server's record streams become audio process objects, without a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/MonitorFakes.h"
#include "Platform/PulseAudioProcessSource.h"
#include "Services/MacMicrophoneUsageMonitor.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
namespace fs = std::filesystem;

namespace {

// A fake /proc: each process a folder with its "stat", its "cmdline" and, where it can be read, an "exe"
// link (another user's process and a kernel thread have none that can).
class FakeProc {
public:
    // Lays out one process under the fake root. An empty exe leaves the link out, and the target
    // of a given one need not exist, as the link may dangle. Use a pid once per FakeProc:
    // create_symlink throws when the link is already there. The command is written as given, so
    // callers must cut it to the kernel's 15 characters themselves.
    void process(int pid, const std::string& exe, const std::string& command, const std::string& cmdline = "",
                 int parent = 1) {
        const auto folder = root_ / std::to_string(pid);
        fs::create_directories(folder);
        // Follows the field order of the real stat: pid, command in parentheses, state, then the
        // parent's pid.
        std::ofstream(folder / "stat") << pid << " (" << command << ") S " << parent << " 1 1 0 -1\n";
        // A std::string is written by its full size, so the NUL bytes that separate the arguments
        // reach the file as they do in the real cmdline.
        std::ofstream(folder / "cmdline", std::ios::binary) << cmdline;
        if (!exe.empty()) fs::create_symlink(exe, folder / "exe");
    }
    const fs::path& path() const { return root_.path(); }

private:
    TempDir root_;
};

// With no monitorOf the source stands for a microphone; with one it is the monitor of the sink
// with that index.
PulseDeviceInfo source(uint32_t index, bool running, std::optional<uint32_t> monitorOf = std::nullopt) {
    PulseDeviceInfo d;
    d.index = index;
    d.running = running;
    d.monitorOfSink = monitorOf;
    return d;
}

// The defaults give an uncorked stream of client 7 on source 1, so a caller names just what
// differs. A client of nullopt makes it a stream that belongs to the server itself.
PulseSourceOutputInfo stream(std::map<std::string, std::string> properties, uint32_t onSource = 1,
                             bool corked = false, std::optional<uint32_t> client = 7) {
    PulseSourceOutputInfo s;
    s.client = client;
    s.source = onSource;
    s.corked = corked;
    s.properties = std::move(properties);
    return s;
}

}  // namespace

TEST(AudioStreamMapping, StreamsThatAreNeverSomeonesMeetingAreLeftOut) {
    test::TempDir noProc;  // no process is readable: whether a stream is listed does not depend on its pid
    FakeApplications apps;
    // A running microphone, an idle one, and the running monitor of sink 0. Sink 0 is a real
    // index, so a monitor is told by monitorOfSink having a value; a test for a nonzero index
    // would take source 3 for a microphone.
    const std::vector<PulseDeviceInfo> sources = {source(1, true), source(2, false), source(3, true, 0)};
    const std::map<std::string, std::string> meeting = {{"application.name", "Meet"},
                                                        {"application.process.id", "300"},
                                                        {"media.role", "phone"}};
    // Works on a copy, so meeting stays the same for the next case. A key that is already there is
    // replaced: media.role goes from phone to filter, while stream.capture.sink is added beside
    // phone.
    auto with = [&](std::map<std::string, std::string> extra) {
        auto p = meeting;
        for (auto& [k, v] : extra) p[k] = v;
        return p;
    };
    struct Case {
        const char* name;
        PulseSourceOutputInfo stream;
        bool listed;
    };
    // The first case is the baseline and the others each change one thing about it, so a wrong
    // result points to the rule that case is about.
    const std::vector<Case> cases = {
        {"a client recording a microphone", stream(meeting), true},
        {"the server's own stream (no client)", stream(meeting, 1, false, std::nullopt), false},
        {"a filter stream", stream(with({{"media.role", "filter"}})), false},
        {"a production recorder", stream(with({{"media.role", "production"}})), false},
        {"a sink capture", stream(with({{"stream.capture.sink", "1"}})), false},
        {"a recorder of a sink's monitor", stream(meeting, 3), false},
        {"a corked stream is listed, not running input", stream(meeting, 1, true), true},
        {"a stream on an idle source is listed, without active input", stream(meeting, 2), true},
        {"a stream on an unknown source is listed, without active input", stream(meeting, 9), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PulseAudioProcessSource::DeclaredByPid declared;
        const auto objects = PulseAudioProcessSource::processObjectsFrom({c.stream}, sources, apps, noProc.path(), declared);
        // Has to be an assertion that ends the test, because objects[0] is read below.
        ASSERT_EQ(objects.size(), c.listed ? 1u : 0u);
        if (!c.listed) continue;
        // The two flags come from different places. Cork state alone decides isRunningInput, so
        // the uncorked stream on idle source 2 still has it set.
        EXPECT_EQ(objects[0].isRunningInput, !c.stream.corked);
        ASSERT_EQ(objects[0].inputDevices.size(), 1u);
        // Among the listed cases just source 1 is both known and running. The corked stream there
        // gives isRunningInput false and an active device; the stream on unknown source 9 gives
        // the reverse, and still carries one device entry.
        EXPECT_EQ(objects[0].inputDevices[0].hasActiveInputStream, c.stream.source == 1);
    }
}

// Each source of an id is tried when the one before it has nothing: application.id, then the
// bundle id of the running application with that pid, then the file name of the binary.
TEST(AudioStreamMapping, TheIdComesFromTheStreamThenTheProcessThenTheBinary) {
    FakeProc proc;
    proc.process(300, "/usr/lib/meet/meet-bin", "meet-bin");
    proc.process(301, "/usr/bin/recorder", "recorder");
    FakeApplications apps;
    // Process 301 is in the fake /proc but not among the applications, which is what sends its
    // stream on to the binary: /usr/bin/recorder becomes recorder.
    apps.add(application(300, "org.meet.Meet", "Meet (desktop)"));
    const std::vector<PulseDeviceInfo> sources = {source(1, true)};
    struct Case {
        const char* name;
        std::map<std::string, std::string> properties;
        std::optional<std::string> id;
        std::optional<int> pid;
    };
    // A pid must be a number from end to end: 12x is refused, not read as 12. A stream without any
    // properties still gives an object, with neither id nor pid.
    const std::vector<Case> cases = {
        {"the stream's application id",
         {{"application.id", "com.example.Call"}, {"application.process.id", "300"}, {"application.process.binary", "meet-bin"}},
         "com.example.Call", 300},
        {"the running application's id",
         {{"application.process.id", "300"}, {"application.process.binary", "meet-bin"}}, "org.meet.Meet", 300},
        {"the binary when the process is unknown",
         {{"application.process.id", "301"}, {"application.process.binary", "/usr/bin/recorder"}}, "recorder", 301},
        {"no pid: the stream's id", {{"application.id", "com.example.Call"}}, "com.example.Call", std::nullopt},
        {"no pid and no id: the binary", {{"application.process.binary", "rec"}}, "rec", std::nullopt},
        {"an unreadable pid", {{"application.process.id", "12x"}, {"application.process.binary", "rec"}}, "rec",
         std::nullopt},
        {"nothing at all", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PulseAudioProcessSource::DeclaredByPid declared;
        const auto objects =
            PulseAudioProcessSource::processObjectsFrom({stream(c.properties)}, sources, apps, proc.path(), declared);
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].bundleIdentifier, c.id);
        EXPECT_EQ(objects[0].pid, c.pid);
    }
}

// The first stream settles the whole entry for its pid; later ones do not fill its gaps. Process
// 300 keeps the name Meet and has no id, although its second stream offers x.y. An empty name, as
// for 301, counts as none.
TEST(AudioStreamMapping, TheFirstStreamOfAProcessDeclaresItsNameAndId) {
    FakeProc proc;
    proc.process(300, "/usr/bin/meet", "meet");
    proc.process(301, "/usr/bin/call", "call");
    FakeApplications apps;
    PulseAudioProcessSource::DeclaredByPid declared;
    // The returned objects are not needed here; what is checked is the map filled through the last
    // argument.
    PulseAudioProcessSource::processObjectsFrom(
        {stream({{"application.process.id", "300"}, {"application.name", "Meet"}}),
         stream({{"application.process.id", "300"}, {"application.name", "Other"}, {"application.id", "x.y"}}),
         stream({{"application.process.id", "301"}, {"application.id", "org.call"}, {"application.name", ""}})},
        {source(1, true)}, apps, proc.path(), declared);
    // Checked before the lookups below, since operator[] would itself add an empty entry for a
    // missing pid.
    ASSERT_EQ(declared.size(), 2u);
    EXPECT_EQ(declared[300].name, "Meet");
    EXPECT_FALSE(declared[300].id);
    EXPECT_EQ(declared[301].id, "org.call");
    EXPECT_FALSE(declared[301].name);
}

// A client in another pid namespace (a Flatpak, another sandbox) names its process as seen in there: pid 2
// is its main process there and kthreadd here.
TEST(AudioStreamMapping, APidIsTakenOnlyWhenItsProcessHereRunsTheBinaryTheClientNames) {
    FakeProc proc;
    // A kernel thread has no executable link and an empty cmdline, so its command name is all
    // there is to compare.
    proc.process(2, "", "kthreadd", "", 0);
    proc.process(300, "/opt/zoom/zoom", "zoom");
    proc.process(400, "/usr/bin/bash", "bash");
    // Processes whose executable cannot be read: known by their command name or their first argument.
    proc.process(500, "", "zoom", std::string("/opt/zoom/zoom\0--url\0", 21));
    // The command name does not match zoom, so the first argument has to. The length is passed
    // because a plain literal would end at its first NUL: 14 characters of path and the NUL make
    // 15.
    proc.process(501, "", "ZoomWebviewHos", std::string("/opt/zoom/zoom\0", 15));
    // Exactly 15 characters, the kernel's limit, and no arguments: the name may be cut, so it can
    // match a longer binary that starts with it, such as teams-for-linux-preview.
    proc.process(502, "", "teams-for-linux", "");
    // Also cut at 15 characters, but neither this nor the full name in its first argument agrees
    // with slack.
    proc.process(700, "", "systemd-journal", std::string("/usr/lib/systemd/systemd-journald\0", 34));
    // Upgraded while it runs.
    proc.process(600, "/usr/lib/firefox/firefox (deleted)", "firefox");
    FakeApplications apps;
    // Just 300 is a known application, so the other accepted pids get their id from the binary.
    apps.add(application(300, "us.zoom.Zoom", std::nullopt, "/opt/zoom/zoom"));
    struct Case {
        const char* name;
        std::string pid;
        std::optional<std::string> binary;
        std::optional<int> expectedPid;
        std::optional<std::string> expectedId;
    };
    // When the pid is refused the id falls back to the binary, or to nothing if none is named.
    // With no binary to compare, an existing process is enough: 300 is accepted, 77777 is not.
    const std::vector<Case> cases = {
        {"an ordinary stream", "300", "zoom", 300, "us.zoom.Zoom"},
        {"an ordinary stream naming its binary by path", "300", "/opt/zoom/zoom", 300, "us.zoom.Zoom"},
        {"an ordinary stream naming no binary", "300", std::nullopt, 300, "us.zoom.Zoom"},
        {"sandbox pid 2 on kthreadd", "2", "zoom", std::nullopt, "zoom"},
        {"a sandbox pid that names no process here", "77777", "slack", std::nullopt, "slack"},
        {"a sandbox pid that names no process here, no binary", "77777", std::nullopt, std::nullopt, std::nullopt},
        {"a sandbox pid of a process here running another binary", "400", "firefox", std::nullopt, "firefox"},
        {"a sandbox pid of another user's daemon here", "700", "slack", std::nullopt, "slack"},
        {"another user's process, by its command name", "500", "zoom", 500, "zoom"},
        {"another user's process, by its first argument", "501", "zoom", 501, "zoom"},
        {"another user's process, by its command name cut short", "502", "teams-for-linux-preview", 502,
         "teams-for-linux-preview"},
        {"a process upgraded while it runs", "600", "firefox (deleted)", 600, "firefox (deleted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> properties = {{"application.process.id", c.pid},
                                                         {"application.name", "App"}};
        // A case without a binary leaves the property out altogether, which is not the same as an
        // empty one.
        if (c.binary) properties["application.process.binary"] = *c.binary;
        PulseAudioProcessSource::DeclaredByPid declared;
        const auto objects =
            PulseAudioProcessSource::processObjectsFrom({stream(properties)}, {source(1, true)}, apps, proc.path(), declared);
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].pid, c.expectedPid);
        EXPECT_EQ(objects[0].bundleIdentifier, c.expectedId);
        // The object carries the declared name even when its pid was refused; that is what the
        // monitor has left to name a sandboxed client by.
        EXPECT_EQ(objects[0].declaredName, "App");
        // Only a process found here is named by what its streams declare.
        if (c.expectedPid) {
            EXPECT_EQ(declared.size(), 1u);
            EXPECT_EQ(declared[*c.expectedPid].name, "App");
        } else {
            EXPECT_TRUE(declared.empty());
        }
    }
}

// With no usable pid, users are told apart by what they declare: the application id, else the
// name, else the binary. The mapping alone would give both Chat streams the id electron; the
// monitor separates them by name.
TEST(AudioStreamMapping, TwoSandboxedApplicationsAreTwoUsersNamedAsTheyDeclare) {
    FakeProc proc;
    proc.process(2, "", "kthreadd", "", 0);
    FakeApplications apps;
    // Sets the same pid on every stream passed through it, so grouping by pid would merge them
    // into one user.
    auto sandboxed = [](std::map<std::string, std::string> properties) {
        properties["application.process.id"] = "2";
        return stream(std::move(properties));
    };
    const std::vector<PulseSourceOutputInfo> streams = {
        sandboxed({{"application.name", "Zoom"}, {"application.process.binary", "zoom"}}),
        sandboxed({{"application.name", "Firefox"}, {"application.process.binary", "firefox"}}),
        // A second stream of the first.
        sandboxed({{"application.name", "Zoom"}, {"application.process.binary", "zoom"}}),
        sandboxed({{"application.id", "com.slack.Slack"}, {"application.name", "Slack"},
                   {"application.process.binary", "slack"}}),
        // Two applications on the same binary, told apart by their names.
        sandboxed({{"application.name", "Chat One"}, {"application.process.binary", "electron"}}),
        sandboxed({{"application.name", "Chat Two"}, {"application.process.binary", "electron"}}),
        // Nothing but its binary.
        stream({{"application.process.id", "77777"}, {"application.process.binary", "teams"}}),
    };
    PulseAudioProcessSource::DeclaredByPid declared;
    auto processes = std::make_shared<FakeAudioProcesses>();
    processes->set(PulseAudioProcessSource::processObjectsFrom(streams, {source(1, true)}, apps, proc.path(), declared));
    // The monitor is not started: its users are asked for directly, so no polling or timing takes
    // part.
    MacMicrophoneUsageMonitor monitor(processes, std::make_shared<FakeApplications>(apps),
                                      MacMicrophoneUsageMonitor::Identity{}, Clock::system(), [](std::string_view) {});
    // Seven streams give six users, as the second Zoom stream joins the first. The id is the
    // declared name Zoom, not the binary zoom.
    const std::set<std::string> expected = {"Zoom=Zoom", "Firefox=Firefox", "com.slack.Slack=Slack",
                                            "Chat One=Chat One", "Chat Two=Chat Two", "teams=teams"};
    EXPECT_EQ(describe(monitor.thirdPartyMicUsers()), expected);
}

// Its name is what it declares, whatever its sandbox pid happens to name here.
TEST(AudioStreamMapping, ASandboxedApplicationsNameDoesNotDependOnWhatItsPidNamesHere) {
    FakeProc proc;
    proc.process(2, "", "kthreadd", "", 0);
    proc.process(3, "", "rcu_gp", "", 2);
    proc.process(400, "/usr/bin/bash", "bash");
    proc.process(401, "/usr/lib/meet/meet", "meet");
    FakeApplications apps;
    // Both ordinary processes are known applications, so wrongly accepting pid 401 would show up
    // as org.meet.Meet instead of Zoom.
    apps.add(application(400, "bash", std::nullopt, "/usr/bin/bash"));
    apps.add(application(401, "org.meet.Meet", "Meet", "/usr/lib/meet/meet"));
    // Two kernel threads, two processes running other binaries, and a pid with no process: each
    // must be refused for the binary zoom, and the outcome must be the same.
    for (const std::string pid : {"2", "3", "400", "401", "77777"}) {
        SCOPED_TRACE(pid);
        PulseAudioProcessSource::DeclaredByPid declared;
        auto processes = std::make_shared<FakeAudioProcesses>();
        processes->set(PulseAudioProcessSource::processObjectsFrom(
            {stream({{"application.process.id", pid}, {"application.name", "Zoom"}, {"application.process.binary", "zoom"}})},
            {source(1, true)}, apps, proc.path(), declared));
        MacMicrophoneUsageMonitor monitor(processes, std::make_shared<FakeApplications>(apps),
                                          MacMicrophoneUsageMonitor::Identity{}, Clock::system(), [](std::string_view) {});
        EXPECT_EQ(describe(monitor.thirdPartyMicUsers()), (std::set<std::string>{"Zoom=Zoom"}));
    }
}
