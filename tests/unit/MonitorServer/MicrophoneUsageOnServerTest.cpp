// The microphone-usage monitor against a private PulseAudio daemon, with parec and a small recorder of
// our own standing in for meeting applications. These run in real time (a few seconds each).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/DesktopEntryIndex.h"
#include "Platform/ProcRunningApplications.h"
#include "Platform/PulseAudioProcessSource.h"
#include "Platform/PulseRecordStream.h"
#include "Services/MacMicrophoneUsageMonitor.h"
#include "support/AudioServerTest.h"
#include "support/MonitorFakes.h"
#include "support/TempDir.h"

extern char** environ;

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;

namespace {

std::string recorderBinary() { return std::string(PILL_BINARY_DIR) + "/tests/recorder/pill-test-recorder"; }

// A process started for the test, stopped (SIGTERM, then reaped) when destroyed.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_ = out[0];
        if (pid_ <= 0) throw std::runtime_error("cannot start " + program);
    }
    ~Child() {
        stop();
        if (stdout_ >= 0) ::close(stdout_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The pid in the recorder's "recording <pid>" line, once its stream is ready (bounded wait).
    pid_t waitRecording(int timeoutMs = 5000) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) return -1;
            text.append(buffer, size_t(n));
        }
        return pid_t(std::stoi(text.substr(text.find(' ') + 1)));
    }

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
};

std::unique_ptr<Child> parec(const std::string& device, const std::vector<std::string>& properties) {
    std::vector<std::string> args{"--device=" + device, "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                                  "--latency-msec=50", "/dev/null"};
    for (const auto& p : properties) args.push_back("--property=" + p);
    return std::make_unique<Child>("parec", args);
}

// The source, with each poll's time and what it found, as the monitor sees it.
class WatchedSource final : public AudioProcessSource {
public:
    explicit WatchedSource(std::shared_ptr<PulseAudioProcessSource> inner) : inner_(std::move(inner)) {}
    std::vector<AudioProcessObject> processObjects() override {
        auto objects = inner_->processObjects();
        std::lock_guard<std::mutex> g(mutex_);
        std::set<int> pids;
        for (const auto& o : objects) {
            if (o.pid) pids.insert(*o.pid);
        }
        polls_.push_back({Clock::system().uptimeMs(), pids});
        return objects;
    }
    struct Poll {
        int64_t at;
        std::set<int> pids;
    };
    std::vector<Poll> polls() const {
        std::lock_guard<std::mutex> g(mutex_);
        return polls_;
    }

private:
    std::shared_ptr<PulseAudioProcessSource> inner_;
    mutable std::mutex mutex_;
    std::vector<Poll> polls_;
};

// The monitor's reports with the time each arrived.
class Reports {
public:
    struct Report {
        int64_t at;
        std::set<std::string> current, added;
    };
    void listen(MacMicrophoneUsageMonitor& monitor) {
        monitor.onUsersChanged = [this](const MicUserSet& current, const MicUserSet& added) {
            std::lock_guard<std::mutex> g(mutex_);
            reports_.push_back({Clock::system().uptimeMs(), describe(current), describe(added)});
        };
    }
    // Waits (bounded) for the `count`th report.
    bool waitFor(size_t count, int timeoutMs) {
        return eventually([&] { std::lock_guard<std::mutex> g(mutex_); return reports_.size() >= count; }, timeoutMs);
    }
    Report at(size_t i) const {
        std::lock_guard<std::mutex> g(mutex_);
        return reports_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace

class MicrophoneUsageOnServer : public AudioServerTest {
protected:
    TempDir desktop;
    std::shared_ptr<DesktopEntryIndex> entries;
    std::shared_ptr<ProcRunningApplications> running;
    std::shared_ptr<PulseAudioProcessSource> streams;

    void SetUp() override {
        AudioServerTest::SetUp();
        if (IsSkipped()) return;
        // The recorder stand-in is an installed application with a desktop entry; parec is not.
        std::filesystem::create_directories(desktop / "applications");
        std::ofstream(desktop / "applications" / "org.rig.Recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Rig Recorder\nExec=" << recorderBinary() << " %U\n";
        entries = std::make_shared<DesktopEntryIndex>(std::vector<std::filesystem::path>{desktop / "applications"},
                                                      "/usr/bin:/bin");
        running = std::make_shared<ProcRunningApplications>(entries, "/proc");
        streams = std::make_shared<PulseAudioProcessSource>(running);
    }

    // A monitor over `source` and the applications `named` (default: `streams`) names.
    std::unique_ptr<MacMicrophoneUsageMonitor> makeMonitor(std::shared_ptr<AudioProcessSource> source,
                                                           PulseAudioProcessSource* named = nullptr) {
        MacMicrophoneUsageMonitor::Identity identity;
        return std::make_unique<MacMicrophoneUsageMonitor>(std::move(source),
                                                           (named ? named : streams.get())->applications(), identity,
                                                           Clock::system(), [](std::string_view) {});
    }

    std::set<std::string> users() {
        auto monitor = makeMonitor(streams);
        return describe(monitor->thirdPartyMicUsers());
    }

};

TEST_F(MicrophoneUsageOnServer, AnApplicationRecordingTheMicrophoneIsReportedWithinASecond) {
    auto monitor = makeMonitor(streams);
    Reports reports;
    reports.listen(*monitor);
    monitor->start();
    ASSERT_TRUE(reports.waitFor(1, 3000));
    EXPECT_TRUE(reports.at(0).current.empty());

    auto meeting = parec("mic", {"application.name=Rig Meeting", "media.role=phone"});
    ASSERT_TRUE(eventually([&] { return rig().clientRecordStreams() == 1; }, 5000));
    const int64_t recording = Clock::system().uptimeMs();
    ASSERT_TRUE(reports.waitFor(2, 3000));
    const auto found = reports.at(1);
    // parec is pacat under another name, without a desktop entry: its binary names it.
    EXPECT_EQ(found.current, (std::set<std::string>{"pacat=Rig Meeting"}));
    EXPECT_EQ(found.added, found.current);
    // The next poll at the latest (a second), with room for a busy machine.
    EXPECT_LT(found.at - recording, 2000);
}

TEST_F(MicrophoneUsageOnServer, TheIdIsTheDesktopEntrysOrTheStreamsOwn) {
    Child installed(recorderBinary(), {"--device=mic", "--property=application.name=Rig Call"});
    Child declared(recorderBinary(), {"--device=mic2", "--property=application.name=Declared Call",
                                      "--property=application.id=com.example.Call"});
    ASSERT_GT(installed.waitRecording(), 0);
    ASSERT_GT(declared.waitRecording(), 0);
    EXPECT_EQ(users(), (std::set<std::string>{"org.rig.Recorder=Rig Call", "com.example.Call=Declared Call"}));
}

TEST_F(MicrophoneUsageOnServer, CorkedMonitorProductionAndOwnRecordersAreNotMeetings) {
    // One client at a time: the server keeps only a few connections waiting to be accepted, and a busy
    // server refuses the rest of a crowd that connects at once.
    int streams = 0;
    auto recordingOneMore = [&] {
        ++streams;
        return eventually([&] { return rig().clientRecordStreams() == streams; }, 5000);
    };
    Child corked(recorderBinary(), {"--device=mic", "--corked", "--property=application.name=Corked"});
    ASSERT_GT(corked.waitRecording(), 0);
    ASSERT_TRUE(recordingOneMore());
    auto ofSpeakers = parec("speakers.monitor", {"application.name=Speaker Recorder", "media.role=phone"});
    ASSERT_TRUE(recordingOneMore());
    auto production = parec("mic", {"application.name=Screen Recorder", "media.role=production"});
    ASSERT_TRUE(recordingOneMore());
    auto sinkCapture = parec("mic2", {"application.name=Sink Capture", "stream.capture.sink=true"});
    ASSERT_TRUE(recordingOneMore());
    // Level meters of volume controls: a peak stream of a few dozen samples a second, or a known mixer.
    auto meter = std::make_unique<Child>("parec", std::vector<std::string>{"--device=mic", "--raw", "--rate=25",
                                                                          "--channels=1", "--format=float32le",
                                                                          "--property=application.name=Level Meter",
                                                                          "/dev/null"});
    ASSERT_TRUE(recordingOneMore());
    auto mixer = parec("mic", {"application.name=Volume Control", "application.id=org.PulseAudio.pavucontrol"});
    ASSERT_TRUE(recordingOneMore());
    // The helper's own capture.
    auto connection = PulseConnection::connect("plovin-pill");
    PulseRecordOptions own;
    own.streamName = "own capture";
    own.device = "mic";
    PulseRecordStream ownStream(connection, own);
    ownStream.setHandlers([](const float*, size_t) {}, [](size_t) {}, [](const std::string&) {});
    ownStream.start();
    ASSERT_TRUE(recordingOneMore());
    EXPECT_TRUE(users().empty());

    // Beside them, a meeting is seen.
    auto meeting = parec("mic", {"application.name=Rig Meeting", "media.role=phone"});
    ASSERT_TRUE(eventually([&] { return rig().clientRecordStreams() == 8; }, 5000));
    EXPECT_EQ(users(), (std::set<std::string>{"pacat=Rig Meeting"}));
}

TEST_F(MicrophoneUsageOnServer, AUserThatStopsIsReportedGoneTwoSecondsAfterTheFirstPollThatMissedIt) {
    auto watched = std::make_shared<WatchedSource>(streams);
    auto monitor = makeMonitor(watched);
    Reports reports;
    reports.listen(*monitor);
    Child meeting(recorderBinary(), {"--device=mic", "--property=application.name=Rig Call"});
    const pid_t pid = meeting.waitRecording();
    ASSERT_GT(pid, 0);
    monitor->start();
    ASSERT_TRUE(reports.waitFor(1, 3000));
    EXPECT_EQ(reports.at(0).current, (std::set<std::string>{"org.rig.Recorder=Rig Call"}));

    meeting.stop();
    ASSERT_TRUE(reports.waitFor(2, 6000));
    monitor->stop();
    const auto gone = reports.at(1);
    EXPECT_TRUE(gone.current.empty());
    EXPECT_TRUE(gone.added.empty());
    int64_t firstMiss = -1;
    for (const auto& poll : watched->polls()) {
        if (!poll.pids.count(pid)) {
            firstMiss = poll.at;
            break;
        }
    }
    ASSERT_GE(firstMiss, 0);
    EXPECT_GE(gone.at - firstMiss, 2000);
    EXPECT_LT(gone.at - firstMiss, 4000);  // normally the second poll after; room for a busy machine
}

TEST_F(MicrophoneUsageOnServer, AChildRecordingUnderAParentOfTheSameExecutableIsReportedAsTheParent) {
    Child application(recorderBinary(), {"--device=mic", "--from-child", "--property=application.name=Rig Browser"});
    const pid_t recordingChild = application.waitRecording();
    ASSERT_GT(recordingChild, 0);
    ASSERT_NE(recordingChild, application.pid());
    const auto objects = streams->processObjects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].pid, application.pid());
    const auto parent = streams->applications()->withProcessIdentifier(application.pid());
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->localizedName, "Rig Browser");
    EXPECT_EQ(users(), (std::set<std::string>{"org.rig.Recorder=Rig Browser"}));
}

// Clients in another pid namespace name their process as seen in there: pid 2 is kthreadd here, 77777 no
// process at all (pid_max is lower).
TEST_F(MicrophoneUsageOnServer, SandboxedApplicationsAreNamedAsTheyDeclareAndEachComesAndGoesOnItsOwn) {
    auto zoom = parec("mic", {"application.process.id=2", "application.name=Zoom"});
    auto firefox = parec("mic", {"application.process.id=2", "application.name=Firefox"});
    auto slack = parec("mic2", {"application.process.id=77777", "application.process.binary=slack",
                                "application.id=com.slack.Slack", "application.name=Slack"});
    ASSERT_TRUE(eventually([&] { return rig().clientRecordStreams() == 3; }, 5000));
    for (const auto& object : streams->processObjects()) EXPECT_FALSE(object.pid);
    EXPECT_EQ(users(), (std::set<std::string>{"Zoom=Zoom", "Firefox=Firefox", "com.slack.Slack=Slack"}));

    firefox->stop();
    ASSERT_TRUE(eventually([&] { return rig().clientRecordStreams() == 2; }, 5000));
    EXPECT_EQ(users(), (std::set<std::string>{"Zoom=Zoom", "com.slack.Slack=Slack"}));
}

// Kept last: it kills the daemon (and starts it again).
TEST_F(MicrophoneUsageOnServer, ZServerThatHangsOrDiesMidPollGivesNoUsersAndTheyReturnWithIt) {
    {
        Child meeting(recorderBinary(), {"--device=mic", "--property=application.name=Rig Call"});
        ASSERT_GT(meeting.waitRecording(), 0);
        ASSERT_EQ(users().size(), 1u);
        const pid_t daemon = rig().daemonPid();

        // Two watchers connected while the daemon answers.
        auto source = std::make_shared<PulseAudioProcessSource>(running);
        auto other = std::make_shared<PulseAudioProcessSource>(running);
        ASSERT_EQ(source->processObjects().size(), 1u);
        ASSERT_EQ(other->processObjects().size(), 1u);

        // A daemon that stops answering: the poll gives up within its bound.
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
        auto hung = std::async(std::launch::async, [&] { return other->processObjects(); });
        ASSERT_EQ(hung.wait_for(3s), std::future_status::ready) << "a poll hung";
        EXPECT_TRUE(hung.get().empty());

        // A daemon that dies while a poll waits for its answer.
        auto dying = std::async(std::launch::async, [&] { return source->processObjects(); });
        std::this_thread::sleep_for(50ms);
        ::kill(daemon, SIGKILL);
        ::kill(daemon, SIGCONT);
        ASSERT_EQ(dying.wait_for(3s), std::future_status::ready) << "a poll hung";
        EXPECT_TRUE(dying.get().empty());
        // No server at all.
        EXPECT_TRUE(source->processObjects().empty());
        EXPECT_TRUE(users().empty());

        rig().restart();
        // The old recorder lost its server; a new one records on the new daemon.
        Child again(recorderBinary(), {"--device=mic", "--property=application.name=Rig Call"});
        ASSERT_GT(again.waitRecording(), 0);
        EXPECT_TRUE(eventually([&] { return source->processObjects().size() == 1u; }, 3000));
        auto monitor = makeMonitor(source, source.get());
        EXPECT_EQ(describe(monitor->thirdPartyMicUsers()), (std::set<std::string>{"org.rig.Recorder=Rig Call"}));
    }
}
