// The standard-input/output transport in process: how the end of input, a failed write and an invalid
// frame length end the link through the owner's parent-loss callback.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "LinkTestSupport.h"
#include "Services/HostLink/BridgeFrame.h"
#include "support/TempDir.h"
#include "TestHostFrames.h"

using namespace pill;
using namespace pill::test;

namespace {
const std::string kEof = "[MacHelper] NativeBridge stdio EOF; parent has gone away";

}  // namespace

TEST(StdioTransport, EndOfInputEndsTheLinkAndFailsWaitingRequestsAtOnce) {
    ManualClock clock;
    PipeLink link(clock);
    link.client->start();
    ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    auto waiter = RequestOutcome::make();
    link.client->request("marlet.getStatus", std::nullopt, 2500, waiter->completion());
    ASSERT_TRUE(link.host->waitForKind("request", 5s));
    link.host->closeWrite();
    ASSERT_TRUE(link.waitParentLoss());
    ASSERT_TRUE(waiter->wait());  // without any time passing
    EXPECT_FALSE(waiter->result());
    EXPECT_TRUE(link.logs.waitFor(kEof));
    EXPECT_FALSE(link.client->isConnected());
    // A later failed write asks again but the owner hears about it once.
    link.host->closeRead();
    EXPECT_FALSE(link.client->sendEventWithResult("after"));
    EXPECT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge stdio send error: Broken pipe"));
    EXPECT_EQ(link.parentLossCount(), 1);
}

TEST(StdioTransport, FailedWriteEndsTheLink) {
    ManualClock clock;
    PipeLink link(clock);
    link.client->start();
    ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    link.host->closeRead();
    EXPECT_FALSE(link.client->sendEventWithResult("recording.start"));
    EXPECT_EQ(link.logs.count("[MacHelper] NativeBridge stdio send error: Broken pipe"), 1u);
    EXPECT_TRUE(link.waitParentLoss());
    EXPECT_FALSE(link.client->isConnected());
}

TEST(StdioTransport, InvalidLengthPrintsToStandardOutputAndEndsTheLink) {
    const uint32_t lengths[] = {0, BridgeFrame::kMaxBodyLength + 1, 0xFFFFFFFF};
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        ManualClock clock;
        Collected<std::string> events;
        PipeLink link(clock);
        link.client->onEvent = [&](const std::string& name, const Json&) { events.add(name); };
        link.client->start();
        link.host->sendRaw(testhost::encodeFrame({{"kind", "event"}, {"name", "before"}}) +
                           testhost::rawFrame(length, "") +
                           testhost::encodeFrame({{"kind", "event"}, {"name", "after"}}));
        ASSERT_TRUE(link.waitParentLoss());
        EXPECT_TRUE(link.logs.waitForStdout("[MacHelper] NativeBridge invalid frame length: " +
                                            std::to_string(length)));
        // More input after the broken frame is not read.
        link.host->sendRaw(testhost::encodeFrame({{"kind", "event"}, {"name", "later"}}));
        link.client->receiveForTesting("");
        EXPECT_EQ(events.values(), std::vector<std::string>{"before"});
        EXPECT_EQ(link.logs.out().size(), 1u);
        EXPECT_EQ(link.parentLossCount(), 1);
    }
}

TEST(StdioTransport, ReadsRegularFilesAndDevNullToTheirEnd) {
    TempDir dir;
    const auto file = dir / "input.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << testhost::encodeFrame({{"kind", "event"}, {"name", "from.file"}});
    }
    struct Case {
        std::string path;
        std::vector<std::string> events;
    };
    for (const Case& c : {Case{file.string(), {"from.file"}}, Case{"/dev/null", {}}}) {
        SCOPED_TRACE(c.path);
        ManualClock clock;
        LogCapture logs;
        Collected<std::string> events;
        Collected<int> losses;
        int input = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        {
            NativeBridgeClient::Options options;
            options.clock = &clock;
            options.log = logs.sink();
            options.onParentLoss = [&] { losses.add(1); };
            NativeBridgeClient client(input, output, options);
            client.onEvent = [&](const std::string& name, const Json&) { events.add(name); };
            client.start();
            ASSERT_TRUE(losses.waitCount(1));
            EXPECT_TRUE(logs.waitFor(kEof));
            EXPECT_EQ(logs.count(kEof), 1u);
            EXPECT_EQ(events.values(), c.events);
        }
        EXPECT_EQ(losses.size(), 1u);
        ::close(input);
        ::close(output);
    }
}

TEST(StdioTransport, StopDetachesWithoutEndingAndStartAttachesAgain) {
    ManualClock clock;
    Collected<std::string> events;
    PipeLink link(clock);
    link.client->onEvent = [&](const std::string& name, const Json&) { events.add(name); };
    link.client->start();
    link.client->start();  // a second start does nothing
    ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    link.client->stop();
    link.client->receiveForTesting("");
    EXPECT_FALSE(link.client->isConnected());
    // Input that arrives while stopped waits in the pipe for the next start.
    link.host->sendEvent("while.stopped");
    link.client->start();
    ASSERT_TRUE(events.waitCount(1));
    EXPECT_EQ(events.values(), std::vector<std::string>{"while.stopped"});
    EXPECT_EQ(link.logs.count("[MacHelper] NativeBridge connected (stdio)"), 2u);
    EXPECT_EQ(link.parentLossCount(), 0);
}

TEST(StdioTransport, TheWayOutGivesUpAWriteThatWaitsOnAHostThatStoppedReading) {
    ManualClock clock;
    PipeLink link(clock);
    ASSERT_GE(fcntl(link.helperOut, F_SETPIPE_SZ, 4096), 0);  // the smallest pipe fills with one frame
    link.client->start();
    ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    link.host->stopReading();
    // Far more than the pipe holds: the link queue ends up waiting inside a write.
    for (int i = 0; i < 4; ++i) link.client->postEvent("big", Json{{"x", std::string(64 * 1024, 'x')}});
    auto gone = std::async(std::launch::async, [&] { link.client.reset(); });
    const bool bounded = gone.wait_for(5s) == std::future_status::ready;
    if (!bounded) link.host->close();  // the write then fails, so that the test can end
    gone.wait();
    EXPECT_TRUE(bounded) << "the link's end waited on a host that does not read";
    // Giving up on the way out is no loss of the parent and no send error.
    EXPECT_EQ(link.parentLossCount(), 0);
    for (const auto& line : link.logs.err()) EXPECT_EQ(line.find("send error"), std::string::npos) << line;
}

TEST(StdioTransport, EndOfInputIsHeardWhileAWriteWaitsOnAHostThatStoppedReading) {
    ManualClock clock;
    PipeLink link(clock);
    ASSERT_GE(fcntl(link.helperOut, F_SETPIPE_SZ, 4096), 0);
    link.client->start();
    ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    // A host that stops reading and then quits: the link queue waits inside the first of these writes,
    // and everything queued after it, the end of input included, waits behind it.
    link.host->stopReading();
    for (int i = 0; i < 4; ++i) link.client->postEvent("big", Json{{"x", std::string(64 * 1024, 'x')}});
    link.host->closeWrite();
    const bool heard = link.waitParentLoss();
    EXPECT_TRUE(heard) << "the end of input waited behind a write to a host that does not read";
    EXPECT_TRUE(link.logs.waitFor(kEof));
    // What the owner's termination then does: its way out gives the write up.
    auto gone = std::async(std::launch::async, [&] { link.client->shutDown(); });
    const bool bounded = gone.wait_for(5s) == std::future_status::ready;
    if (!bounded) link.host->close();  // the write then fails, so that the test can end
    gone.wait();
    EXPECT_TRUE(bounded);
    EXPECT_EQ(link.parentLossCount(), 1);
    EXPECT_EQ(link.logs.count(kEof), 1u);
}

TEST(StdioTransport, LevelReadingsWaitingOnAHostThatStoppedReadingAreBoundedToTheNewest) {
    ManualClock clock;
    PipeLink link(clock);
    ASSERT_GE(fcntl(link.helperOut, F_SETPIPE_SZ, 4096), 0);
    link.client->start();
    ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    // A host that is alive but does not read (a hung main loop): the link queue waits inside this write,
    // while a recording goes on making a level reading every 64 ms.
    link.host->stopReading();
    link.client->postEvent("big", Json{{"x", std::string(64 * 1024, 'x')}});
    constexpr int kReadings = 1000;
    for (int i = 0; i < kReadings; ++i) link.client->postEventJson("audio.level", Json{{"i", i}}.dump());
    link.client->postEvent("after", Json::object());
    link.host->resumeReading();
    ASSERT_TRUE(link.host->waitForEvent("after", 5s));
    std::vector<int> levels;
    for (const auto& message : link.host->received()) {
        if (message.value("name", "") == "audio.level") levels.push_back(message["payload"]["i"].get<int>());
    }
    // Only the newest readings waited, in their order.
    ASSERT_EQ(levels.size(), NativeBridgeClient::kMaxWaitingTextEvents);
    for (std::size_t k = 0; k < levels.size(); ++k) {
        EXPECT_EQ(levels[k], kReadings - static_cast<int>(levels.size()) + static_cast<int>(k));
    }
    // And once the host reads again, every reading goes out.
    link.client->postEventJson("audio.level", Json{{"i", kReadings}}.dump());
    link.barrier();
    EXPECT_EQ(link.host->received().size(), 1u + levels.size() + 1u + 1u + 1u);  // big, levels, after, one more, barrier
}

TEST(StdioTransport, TheWayOutLeavesUnreadWhatTheHostSentWhileTheLinkWaitedOnIt) {
    ManualClock clock;
    PipeLink link(clock);
    ASSERT_GE(fcntl(link.helperOut, F_SETPIPE_SZ, 4096), 0);
    std::atomic<int> handled{0};
    link.client->onEvent = [&](const std::string&, const Json&) { ++handled; };
    link.client->start();
    ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    link.host->stopReading();
    for (int i = 0; i < 4; ++i) link.client->postEvent("big", Json{{"x", std::string(64 * 1024, 'x')}});
    // The link queue waits inside a write; what the host sends now piles up behind it (a host that
    // writes megabytes this way would otherwise hold the link's end for as long as they take to parse).
    for (int i = 0; i < 16; ++i) link.host->sendEvent("host.note", Json{{"x", std::string(16 * 1024, 'y')}});
    int unread = 1;
    for (int i = 0; i < 500 && unread > 0; ++i) {
        ASSERT_EQ(ioctl(link.helperIn, FIONREAD, &unread), 0);
        if (unread > 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(unread, 0) << "the link's reader took nothing in";
    std::this_thread::sleep_for(50ms);  // the reader hands its last piece to the queue
    auto gone = std::async(std::launch::async, [&] { link.client.reset(); });
    const bool bounded = gone.wait_for(5s) == std::future_status::ready;
    if (!bounded) link.host->close();
    gone.wait();
    EXPECT_TRUE(bounded);
    EXPECT_EQ(handled.load(), 0) << "input read before the end was still handled on the way out";
}
