/*
 * Checks how a monitor turns audio process objects and running applications into a set of
 * microphone users, and when it reports changes to that set. Fakes supply both inputs and a manual
 * clock drives the polls: a timing test loads the fakes, starts the monitor, advances the clock,
 * then drains the reports and log lines that the callbacks gathered under a mutex. The tests of
 * which processes count and what they are called ask a monitor directly, without starting it, so
 * no poll or clock step is involved. Users are compared as "id=name" text, so a wrong id and a
 * wrong name both show.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "support/MonitorFakes.h"
#include "Services/MacMicrophoneUsageMonitor.h"

using namespace pill;
using namespace pill::test;

namespace {

// The pid that identity() gives as the monitor's own. Rows below use it to show that the pid alone
// rules a process out, with or without a bundle id.
constexpr int kOwnPid = 4242;

// One onUsersChanged call as text, each user written "id=name". Both fields are sets, so
// comparisons do not depend on the order in which users were found.
struct Report {
    std::set<std::string> current, added;
};

// Members are destroyed in reverse order, so monitor, declared last, goes first, while the clock
// it was given and the mutex and lists its callbacks write to still exist. A new member that a
// callback uses belongs above monitor.
class MicrophoneUsageMonitorTest : public ::testing::Test {
protected:
    ManualClock clock;
    std::shared_ptr<FakeAudioProcesses> processes = std::make_shared<FakeAudioProcesses>();
    std::shared_ptr<FakeApplications> apps = std::make_shared<FakeApplications>();
    std::mutex mutex;
    std::vector<Report> reports;
    std::vector<std::string> lines;
    std::unique_ptr<MacMicrophoneUsageMonitor> monitor;

    MacMicrophoneUsageMonitor::Identity identity() const {
        MacMicrophoneUsageMonitor::Identity id;
        id.ownBundleIdentifier = "plovin-pill";
        id.ownPid = kOwnPid;
        id.hostBundleIdentifier = "pendrik";
        // The trailing slash ends the folder name: /opt/Pendrik/pendrik lies inside, while
        // /opt/PendrikTools/rec does not, although it begins with the same letters.
        id.hostApplicationPath = "/opt/Pendrik/";
        return id;
    }

    // Replaces only the monitor; the fakes, the clock and the collected lists keep their contents,
    // which matters to the removal test, which calls this again for each row. onUsersChanged is
    // set before any start(), because the first poll already reports.
    void SetUp() override {
        monitor = std::make_unique<MacMicrophoneUsageMonitor>(processes, apps, identity(), clock,
                                                              [this](std::string_view line) {
                                                                  std::lock_guard<std::mutex> g(mutex);
                                                                  lines.emplace_back(line);
                                                              });
        monitor->onUsersChanged = [this](const MicUserSet& current, const MicUserSet& added) {
            std::lock_guard<std::mutex> g(mutex);
            reports.push_back({describe(current), describe(added)});
        };
    }

    void start() { startAndWait(*monitor); }
    void advance(int64_t ms) { advanceAndWait(clock, *monitor, ms); }
    // What one poll over `source` reports: the one user `expected` describes, or nobody.
    void expectOneUserOrNone(std::shared_ptr<FakeAudioProcesses> source, std::shared_ptr<FakeApplications> applications,
                             const std::optional<std::string>& expected) {
        // A separate monitor that is never started: thirdPartyMicUsers() answers on its own, so
        // the fixture's reports and lines stay untouched.
        MacMicrophoneUsageMonitor m(std::move(source), std::move(applications), identity(), clock,
                                    [](std::string_view) {});
        const auto users = describe(m.thirdPartyMicUsers());
        if (expected) {
            EXPECT_EQ(users, (std::set<std::string>{*expected}));
        } else {
            // The streamed value is evaluated only when the expectation fails, that is when the
            // set has an element, so begin() is never dereferenced on an empty set.
            EXPECT_TRUE(users.empty()) << *users.begin();
        }
    }
    // Makes exactly these users record from the next poll on. Each gets the id "org." plus its
    // name, in the application and the process object alike, so {"Zoom", 10} is reported as
    // "org.Zoom=Zoom". The process list is replaced as a whole, so leaving a user out of a later
    // call makes it vanish.
    void present(const std::vector<std::pair<std::string, int>>& users) {
        std::vector<AudioProcessObject> objects;
        for (const auto& [name, pid] : users) {
            apps->add(application(pid, "org." + name, name));
            objects.push_back(recording("org." + name, pid));
        }
        processes->set(objects);
    }
    // Hands over the reports and leaves the list empty in one step under the lock, so each call
    // returns just what arrived since the last one. Tests call it after start() to discard the
    // initial report.
    std::vector<Report> takeReports() {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(reports, {});
    }
    std::vector<std::string> takeLines() {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(lines, {});
    }
};

}  // namespace

// The initial report is sent even for an empty set, so a listener learns that nobody records
// instead of having to wait for a first change.
TEST_F(MicrophoneUsageMonitorTest, TheFirstPollReportsEvenWhenNobodyRecords) {
    start();
    auto r = takeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].current.empty());
    EXPECT_TRUE(r[0].added.empty());
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"mic users initial=[]"}));
    // Nothing changes: nothing more is reported.
    advance(1000);
    advance(1000);
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(MicrophoneUsageMonitorTest, TheFirstPollReportsEveryCurrentUserAsAdded) {
    present({{"Zoom", 10}, {"Teams", 11}});
    start();
    auto r = takeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].current, (std::set<std::string>{"org.Teams=Teams", "org.Zoom=Zoom"}));
    // On the first poll there is no earlier set to compare with, so added equals current.
    EXPECT_EQ(r[0].added, r[0].current);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"mic users initial=Teams, Zoom"}));
}

// An arrival has no waiting time, unlike a removal: one step of 1000 ms is enough. current carries
// the whole set, while added holds just the newcomer; the log line shows the same split.
TEST_F(MicrophoneUsageMonitorTest, ANewUserIsReportedAtTheFirstPollThatSeesIt) {
    present({{"Zoom", 10}});
    start();
    takeReports();
    takeLines();
    present({{"Zoom", 10}, {"Meet", 12}});
    advance(1000);
    auto r = takeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].current, (std::set<std::string>{"org.Meet=Meet", "org.Zoom=Zoom"}));
    EXPECT_EQ(r[0].added, (std::set<std::string>{"org.Meet=Meet"}));
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"mic users -> Meet, Zoom added=Meet"}));
}

// A user that vanishes is reported gone at the first poll at least 2.0 s after the first poll that missed
// it, timed on the monotonic clock: a wall clock stepped back in between changes nothing.
TEST_F(MicrophoneUsageMonitorTest, RemovalWaitsTwoSecondsOnTheMonotonicClock) {
    struct Case {
        int64_t afterFirstMissMs;
        bool reportedGone;
    };
    // The rows stand on both sides of the 2000 ms limit. Zoom is first missed at 1000 ms. After a
    // further 1999 ms no poll can have counted 2000 ms of absence, so nothing is reported; after
    // exactly 2000 ms the absence is long enough, so the limit itself is included.
    for (const Case& c : {Case{1000, false}, Case{1999, false}, Case{2000, true}, Case{2500, true}}) {
        SCOPED_TRACE(c.afterFirstMissMs);
        // The framework runs SetUp() once per test, so each row renews the state by hand. The
        // lists are cleared without the lock, which relies on no started monitor being left:
        // reset() at the end of the previous row dropped it.
        reports.clear();
        lines.clear();
        SetUp();
        present({{"Zoom", 10}});
        start();
        processes->set({});
        advance(1000);  // the first poll that misses it
        EXPECT_TRUE(takeReports().size() == 1u);  // only the initial one
        takeLines();
        // One hour back, in milliseconds, between the first miss and the deciding poll. Measured
        // on the wall clock the absence would come out negative, and the rows for 2000 and 2500 ms
        // would see no report.
        clock.stepEpoch(-3'600'000);
        advance(c.afterFirstMissMs);
        auto r = takeReports();
        if (c.reportedGone) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_TRUE(r[0].current.empty());
            EXPECT_TRUE(r[0].added.empty());
            EXPECT_EQ(takeLines(), (std::vector<std::string>{"mic users -> [] added=[]"}));
        } else {
            EXPECT_TRUE(r.empty());
            EXPECT_TRUE(takeLines().empty());
        }
        monitor.reset();
    }
}

// Timeline: missed at 1000 ms, back at 2000, missed again at 3000 and 4000, reported at 5000. Had
// the absence still counted from 1000, the polls at 3000 and 4000 would have found 2000 ms or more
// and reported the user gone too early.
TEST_F(MicrophoneUsageMonitorTest, AUserMissingForOnePollIsNeverReportedGone) {
    present({{"Zoom", 10}});
    start();
    takeReports();
    processes->set({});
    advance(1000);
    present({{"Zoom", 10}});
    advance(1000);
    // Its absence starts afresh: gone again, it needs the full 2 s once more.
    processes->set({});
    advance(1000);
    advance(1000);
    EXPECT_TRUE(takeReports().empty());
    advance(1000);
    auto r = takeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].current.empty());
}

// Zoom is missed at 1000 and 2000 ms; at 3000 its absence reaches 2000 ms in the same poll that
// first sees Meet. The reports are not drained after start(), so r[0] is the initial one and r[1]
// the combined one; two separate reports would make three.
TEST_F(MicrophoneUsageMonitorTest, AnArrivalAndARemovalInOnePollAreOneReport) {
    present({{"Zoom", 10}});
    start();
    processes->set({});
    advance(1000);
    advance(1000);
    present({{"Meet", 12}});
    advance(1000);
    auto r = takeReports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].current, (std::set<std::string>{"org.Meet=Meet"}));
    EXPECT_EQ(r[1].added, (std::set<std::string>{"org.Meet=Meet"}));
}

TEST_F(MicrophoneUsageMonitorTest, StopThenStartReportsAnInitialSetAgain) {
    present({{"Zoom", 10}});
    start();
    monitor->stop();
    // Stopped: time passes without polls.
    clock.advance(5000);
    // The empty block waits for the monitor's queue, so a poll that the clock step had put there
    // would get its turn before the reports are counted.
    monitor->queue().sync([] {});
    EXPECT_EQ(takeReports().size(), 1u);
    takeLines();
    // A restart forgets the set known before the stop: Zoom, recording all along, is again
    // reported as added and logged as initial.
    start();
    auto r = takeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].current, (std::set<std::string>{"org.Zoom=Zoom"}));
    EXPECT_EQ(r[0].added, r[0].current);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"mic users initial=Zoom"}));
}

// Order follows the name, not the id: in the second case the ids come out as a, c, b. Equal names
// are not merged, because they stand for different users. The empty set is written "[]" so that a
// log line never ends in nothing.
TEST_F(MicrophoneUsageMonitorTest, TheListTextSortsNamesAndKeepsEqualNamesOfDifferentIds) {
    EXPECT_EQ(MacMicrophoneUsageMonitor::listText({}), "[]");
    EXPECT_EQ(MacMicrophoneUsageMonitor::listText({{"b", "beta"}, {"a", "Alpha"}, {"c", "alpha"}}), "Alpha, alpha, beta");
    EXPECT_EQ(MacMicrophoneUsageMonitor::listText({{"x", "Zoom"}, {"y", "Zoom"}}), "Zoom, Zoom");
}

// Which process objects count as someone using the microphone.
TEST_F(MicrophoneUsageMonitorTest, OwnHostAndIdleProcessesAreLeftOut) {
    // A process that counts, as the first row confirms. The other rows start from it and change
    // only what they name, so a different result comes from that change. Rows for the host's
    // folder change the executable path instead.
    auto base = [] { return recording("org.app", 20); };
    auto with = [&](auto change) {
        auto p = base();
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        AudioProcessObject process;
        std::string executable;
        bool counted;
    };
    // The rules the rows pin down: the host's id matches whole or up to a dot, so
    // "pendrik.renderer" is the host but "pendrikish" is not. A known isRunningInput decides by
    // itself, and isRunning is asked only when it is unset. Likewise, inputDevices decide whenever
    // there are some, even if all are inactive; devices counts only when that list is empty.
    const std::vector<Case> cases = {
        {"an application recording", base(), "/usr/bin/app", true},
        {"the helper's own id", with([](auto& p) { p.bundleIdentifier = "plovin-pill"; }), "/usr/bin/app", false},
        {"the helper's own pid", with([](auto& p) { p.pid = kOwnPid; }), "/usr/bin/app", false},
        {"the own pid without an id", with([](auto& p) { p.pid = kOwnPid; p.bundleIdentifier.reset(); }), "/usr/bin/app", false},
        {"the host's id", with([](auto& p) { p.bundleIdentifier = "pendrik"; }), "/usr/bin/app", false},
        {"a host helper's id", with([](auto& p) { p.bundleIdentifier = "pendrik.renderer"; }), "/usr/bin/app", false},
        {"an id that only starts like the host's", with([](auto& p) { p.bundleIdentifier = "pendrikish"; }), "/usr/bin/app", true},
        {"an executable in the host's folder", base(), "/opt/Pendrik/pendrik", false},
        {"an executable in a folder named like the host's", base(), "/opt/PendrikTools/rec", true},
        {"not running input", with([](auto& p) { p.isRunningInput = false; }), "/usr/bin/app", false},
        {"running input unknown, running", with([](auto& p) { p.isRunningInput.reset(); p.isRunning = true; }), "/usr/bin/app", true},
        {"running input unknown, not running", with([](auto& p) { p.isRunningInput.reset(); p.isRunning = false; }), "/usr/bin/app", false},
        {"nothing known about running", with([](auto& p) { p.isRunningInput.reset(); }), "/usr/bin/app", false},
        {"no devices", with([](auto& p) { p.inputDevices.clear(); }), "/usr/bin/app", false},
        {"an input device without an active stream", with([](auto& p) { p.inputDevices = {{1, false}}; }), "/usr/bin/app", false},
        {"one of two input devices active", with([](auto& p) { p.inputDevices = {{1, false}, {2, true}}; }), "/usr/bin/app", true},
        {"no input devices, an active device of any scope",
         with([](auto& p) { p.inputDevices.clear(); p.devices = {{3, true}}; }), "/usr/bin/app", true},
        {"inactive input devices hide the other scope",
         with([](auto& p) { p.inputDevices = {{1, false}}; p.devices = {{3, true}}; }), "/usr/bin/app", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto applications = std::make_shared<FakeApplications>();
        applications->add(application(20, "org.app", "App", c.executable));
        // Both pids are registered, so the rows with the monitor's own pid would resolve to an
        // application as well. Their zero users therefore come from the exclusion and not from a
        // failed lookup.
        applications->add(application(kOwnPid, "org.app", "App", c.executable));
        auto source = std::make_shared<FakeAudioProcesses>();
        source->set({c.process});
        MacMicrophoneUsageMonitor m(source, applications, identity(), clock, [](std::string_view) {});
        EXPECT_EQ(m.thirdPartyMicUsers().size(), c.counted ? 1u : 0u);
    }
}

// Which application a process that uses the microphone is reported as.
TEST_F(MicrophoneUsageMonitorTest, ResolvesTheApplicationAUserKnows) {
    struct Case {
        const char* name;
        std::optional<std::string> processId;  // the process object's id
        std::optional<int> pid;
        std::vector<RunningApplication> running;
        std::optional<std::string> expected;  // "id=name", or no user
    };
    // The pid's application is tried first. If its name marks it as a helper, the last part of its
    // id is dropped: "com.tiny.Chat.helper" gives "com.tiny.Chat", and if that runs, it is the
    // user. Without an application for the pid, the parent id or the process's own id must belong
    // to a running one. A missing name is replaced by the id and a missing id by the name; with
    // neither, there is no user, even if the process object has an id.
    const std::vector<Case> cases = {
        {"an application with a name", "org.zoom", 30, {application(30, "org.zoom", "Zoom")}, "org.zoom=Zoom"},
        {"an application without a name", "org.zoom", 30, {application(30, "org.zoom", std::nullopt)}, "org.zoom=org.zoom"},
        {"an application without name or id", "org.zoom", 30, {application(30, std::nullopt, std::nullopt)}, std::nullopt},
        {"an application with a name but no id", std::nullopt, 30, {application(30, std::nullopt, "Zoom")}, "Zoom=Zoom"},
        {"a helper process of a running application", "com.tiny.Chat.helper", 31,
         {application(31, "com.tiny.Chat.helper", "Chat Helper"), application(5, "com.tiny.Chat", "Chat")},
         "com.tiny.Chat=Chat"},
        {"a helper whose parent has no name", "com.tiny.Chat.helper", 31,
         {application(31, "com.tiny.Chat.helper", "Chat Helper"), application(5, "com.tiny.Chat", std::nullopt)},
         "com.tiny.Chat=com.tiny.Chat"},
        {"a helper without its parent, known by its own id", "com.tiny.Chat.helper", 31,
         {application(31, "com.tiny.Chat.helper", "Chat Helper"), application(32, "com.tiny.Chat.helper", "Other Helper")},
         "com.tiny.Chat.helper=Chat Helper"},
        {"a helper whose id has no dot", "chathelper", 31, {application(31, std::nullopt, "Chat Helper")},
         "Chat Helper=Chat Helper"},
        {"a helper without id", std::nullopt, 31, {application(31, "chat-helper", "Chat Helper")},
         "chat-helper=Chat Helper"},
        {"the name test is case-sensitive", "org.rec", 33, {application(33, "org.rec", "Recording helper")},
         "org.rec=Recording helper"},
        {"no application for the pid, its parent runs", "com.tiny.Chat.audio", 34, {application(5, "com.tiny.Chat", "Chat")},
         "com.tiny.Chat=Chat"},
        {"no application for the pid, its own id runs", "org.zoom", 34, {application(6, "org.zoom", "Zoom")},
         "org.zoom=Zoom"},
        {"no application and no running id", "org.zoom", 34, {}, std::nullopt},
        {"no application and no id", std::nullopt, 34, {}, std::nullopt},
        {"no pid", "org.zoom", std::nullopt, {application(6, "org.zoom", "Zoom")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto applications = std::make_shared<FakeApplications>();
        for (const auto& a : c.running) applications->add(a);
        auto source = std::make_shared<FakeAudioProcesses>();
        source->set({recording(c.processId, c.pid)});
        expectOneUserOrNone(source, applications, c.expected);
    }
}

// A process without a pid (a client in another pid namespace) cannot be looked up: it is what its client
// declares.
TEST_F(MicrophoneUsageMonitorTest, AProcessWithoutAPidIsTheApplicationItsClientDeclares) {
    struct Case {
        const char* name;
        std::optional<std::string> id, declaredId, declaredName, declaredExecutable;
        std::optional<std::string> expected;  // "id=name", or no user
    };
    // The declared id is the user's id, then the declared name, then the binary; the shown name is
    // the declared name or else that id. The process object's own id is no substitute: "org.zoom"
    // with nothing declared gives no user. It does still serve to recognise the host and the
    // helper, as the last rows show.
    const std::vector<Case> cases = {
        {"an id and a name", "us.zoom.Zoom", "us.zoom.Zoom", "Zoom", "zoom", "us.zoom.Zoom=Zoom"},
        {"an id alone", "us.zoom.Zoom", "us.zoom.Zoom", std::nullopt, "zoom", "us.zoom.Zoom=us.zoom.Zoom"},
        {"a name and a binary", "zoom", std::nullopt, "Zoom", "zoom", "Zoom=Zoom"},
        {"a binary alone", "slack", std::nullopt, std::nullopt, "slack", "slack=slack"},
        {"nothing declared", "org.zoom", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // The running application of that id is not asked: its name would come and go with it.
        {"an id of a running application", "org.zoom", "org.zoom", "Zoom Sandboxed", std::nullopt,
         "org.zoom=Zoom Sandboxed"},
        {"the host, by the binary in its id", "pendrik", std::nullopt, "Pendrik", "pendrik", std::nullopt},
        {"the host, by its declared id", "pendrik", "pendrik", "Pendrik", "pendrik-bin", std::nullopt},
        {"the helper, by its id", "plovin-pill", std::nullopt, "Pill", "plovin-pill", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto applications = std::make_shared<FakeApplications>();
        // Runs in every row, so a lookup by id would be noticed: it would turn the undeclared
        // "org.zoom" into a user and "Zoom Sandboxed" into "Zoom".
        applications->add(application(6, "org.zoom", "Zoom"));
        auto process = recording(c.id, std::nullopt);
        process.declaredId = c.declaredId;
        process.declaredName = c.declaredName;
        process.declaredExecutable = c.declaredExecutable;
        auto source = std::make_shared<FakeAudioProcesses>();
        source->set({process});
        expectOneUserOrNone(source, applications, c.expected);
    }
}

TEST_F(MicrophoneUsageMonitorTest, OneUserPerIdAndTheFirstFoundKeepsItsName) {
    apps->add(application(5, "com.tiny.Chat", "Chat"));
    apps->add(application(40, "com.tiny.Chat.helper", "Chat Helper"));
    apps->add(application(41, "com.tiny.Chat.helper", "Chat Helper"));
    apps->add(application(50, "org.zoom", "Zoom"));
    apps->add(application(51, "org.zoom", "Zoom Workplace"));
    apps->add(application(60, "org.a", "Same"));
    apps->add(application(61, "org.b", "Same"));
    // Six process objects become four users. Both helpers resolve to com.tiny.Chat; pids 50 and 51
    // share org.zoom, where the earlier object's name "Zoom" stays and "Zoom Workplace" is
    // dropped. org.a and org.b remain apart despite their equal names.
    processes->set({recording("com.tiny.Chat.helper", 40), recording("com.tiny.Chat.helper", 41),
                    recording("org.zoom", 50), recording("org.zoom", 51), recording("org.a", 60),
                    recording("org.b", 61)});
    EXPECT_EQ(describe(monitor->thirdPartyMicUsers()),
              (std::set<std::string>{"com.tiny.Chat=Chat", "org.zoom=Zoom", "org.a=Same", "org.b=Same"}));
    // The direct call above leaves no trace: the log then holds the initial line alone, with
    // "Same" listed once for each id.
    start();
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"mic users initial=Chat, Same, Same, Zoom"}));
}
