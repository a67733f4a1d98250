// How the audio server's record streams become audio process objects, without a server.
#include <gtest/gtest.h>

#include "support/MonitorFakes.h"
#include "Platform/PulseAudioProcessSource.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;

namespace {

PulseDeviceInfo source(uint32_t index, bool running, std::optional<uint32_t> monitorOf = std::nullopt) {
    PulseDeviceInfo d;
    d.index = index;
    d.running = running;
    d.monitorOfSink = monitorOf;
    return d;
}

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
    test::TempDir noProc;  // no process is readable: every pid stands for itself
    FakeApplications apps;
    const std::vector<PulseDeviceInfo> sources = {source(1, true), source(2, false), source(3, true, 0)};
    const std::map<std::string, std::string> meeting = {{"application.name", "Meet"},
                                                        {"application.process.id", "300"},
                                                        {"media.role", "phone"}};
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
        ASSERT_EQ(objects.size(), c.listed ? 1u : 0u);
        if (!c.listed) continue;
        EXPECT_EQ(objects[0].isRunningInput, !c.stream.corked);
        ASSERT_EQ(objects[0].inputDevices.size(), 1u);
        EXPECT_EQ(objects[0].inputDevices[0].hasActiveInputStream, c.stream.source == 1);
    }
}

TEST(AudioStreamMapping, TheIdComesFromTheStreamThenTheProcessThenTheBinary) {
    test::TempDir noProc;
    FakeApplications apps;
    apps.add(application(300, "org.meet.Meet", "Meet (desktop)"));
    const std::vector<PulseDeviceInfo> sources = {source(1, true)};
    struct Case {
        const char* name;
        std::map<std::string, std::string> properties;
        std::optional<std::string> id;
        std::optional<int> pid;
    };
    const std::vector<Case> cases = {
        {"the stream's application id",
         {{"application.id", "com.example.Call"}, {"application.process.id", "300"}, {"application.process.binary", "call"}},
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
            PulseAudioProcessSource::processObjectsFrom({stream(c.properties)}, sources, apps, noProc.path(), declared);
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].bundleIdentifier, c.id);
        EXPECT_EQ(objects[0].pid, c.pid);
    }
}

TEST(AudioStreamMapping, TheFirstStreamOfAProcessDeclaresItsNameAndId) {
    test::TempDir noProc;
    FakeApplications apps;
    PulseAudioProcessSource::DeclaredByPid declared;
    PulseAudioProcessSource::processObjectsFrom(
        {stream({{"application.process.id", "300"}, {"application.name", "Meet"}}),
         stream({{"application.process.id", "300"}, {"application.name", "Other"}, {"application.id", "x.y"}}),
         stream({{"application.process.id", "301"}, {"application.id", "org.call"}, {"application.name", ""}})},
        {source(1, true)}, apps, noProc.path(), declared);
    ASSERT_EQ(declared.size(), 2u);
    EXPECT_EQ(declared[300].name, "Meet");
    EXPECT_FALSE(declared[300].id);
    EXPECT_EQ(declared[301].id, "org.call");
    EXPECT_FALSE(declared[301].name);
}
