// The TCP transport against the test host on 127.0.0.1 (once on another address of the machine):
// connection, back-off, keep-alive, drops, restart. Time is the test's ManualClock; only the sockets are
// real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "LinkTestSupport.h"
#include "Services/HostLink/BridgeFrame.h"
#include "TestHostFrames.h"
#include "TestHostTcpListener.h"
#include "support/ForeignListener.h"

using namespace pill;
using namespace pill::test;

namespace {

const std::string kPrefix = "[MacHelper] NativeBridge ";

class TcpLink : public ::testing::Test {
protected:
    void SetUp() override { ignoreBrokenPipeSignal(); }

    void makeClient(int port, const std::string& host = "127.0.0.1") {
        NativeBridgeClient::Options options;
        options.clock = &clock;
        options.log = logs.sink();
        client = std::make_unique<NativeBridgeClient>(host, port, options);
        client->onEvent = [this](const std::string& name, const Json&) { events.add(name); };
        connectLine = kPrefix + "connect -> " + host + ":" + std::to_string(port);
    }
    // Starts the client and takes its connection.
    std::unique_ptr<testhost::Connection> startConnected() {
        makeClient(listener.port());
        client->start();
        auto host = listener.accept(5s);
        EXPECT_TRUE(host);
        EXPECT_TRUE(logs.waitFor(kPrefix + "connected"));
        return host;
    }
    // A port of `address` that nobody listens on.
    static int freePort(uint32_t address = INADDR_LOOPBACK) {
        testhost::TcpListener probe(/*listenNow=*/false, 0, address);
        return probe.port();
    }
    // After a refused peer has let go of `port`, our own listener takes it at `address`: once the back-off
    // of `backOffMs` has passed, the link connects and an event goes through. The host's end.
    std::unique_ptr<testhost::Connection> ourOwnListenerConnects(testhost::TcpListener& ours, int port,
                                                                 int64_t backOffMs) {
        EXPECT_EQ(ours.port(), port);
        advance(backOffMs);
        auto host = ours.accept(5s);
        EXPECT_TRUE(host);
        if (!host) return host;
        EXPECT_TRUE(logs.waitFor(kPrefix + "connected"));
        EXPECT_TRUE(client->sendEventWithResult("now.connected"));
        EXPECT_TRUE(host->waitForEvent("now.connected", 5s));
        return host;
    }
    // Every task queued on the link so far has run, with the timers due by now.
    void barrier() { client->sendEventWithResult("test.barrier"); }
    // Moves time and lets the link run what came due.
    void advance(int64_t ms) {
        clock.advance(ms);
        barrier();
    }

    ManualClock clock;
    LogCapture logs;
    testhost::TcpListener listener;
    Collected<std::string> events;  // outlives the client, which may still deliver while it stops
    std::unique_ptr<NativeBridgeClient> client;
    std::string connectLine;
};

// An IPv4 address of this machine beyond loopback, in host byte order, when it has one.
std::optional<uint32_t> ownAddressBeyondLoopback() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<uint32_t> found;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
        const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if ((address >> 24) != 127) found = address;
    }
    ::freeifaddrs(list);
    return found;
}

std::string dotted(uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

TEST_F(TcpLink, ConnectsAndCarriesFramesBothWays) {
    auto host = startConnected();
    ASSERT_TRUE(host);
    EXPECT_EQ(logs.err().front(), connectLine);
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->isStdioTransport());
    host->sendEvent("marlet.status", Json{{"status", "idle"}});
    ASSERT_TRUE(events.waitCount(1));
    EXPECT_TRUE(client->sendEventWithResult("recording.start", Json{{"trigger", "widget"}}));
    auto event = host->waitForEvent("recording.start", 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], (Json{{"trigger", "widget"}}));
    auto id = host->sendRequest("overlay.notificationPrefs.get");
    auto response = host->waitForResponse(id, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["error"]["code"], "REQUEST_UNHANDLED");
    EXPECT_FALSE(host->sawBadFrame());
}

TEST_F(TcpLink, PortIsClampedIntoTheValidRange) {
    EXPECT_EQ(NativeBridgeClient::clampPort(0), 1);
    EXPECT_EQ(NativeBridgeClient::clampPort(-7), 1);
    EXPECT_EQ(NativeBridgeClient::clampPort(50505), 50505);
    EXPECT_EQ(NativeBridgeClient::clampPort(70000), 65535);
    NativeBridgeClient c("127.0.0.1", 99999, NativeBridgeClient::Options{&clock, logs.sink(), nullptr});
    EXPECT_EQ(c.mode().port, 65535);
}

TEST_F(TcpLink, BacksOffOnAClosedPortAndResetsOnceReady) {
    testhost::TcpListener closed(/*listenNow=*/false);  // bound, not listening: connections are refused
    makeClient(closed.port());
    EXPECT_FALSE(client->sendEventWithResult("before.start"));  // no connection yet
    client->start();
    const int64_t delays[] = {250, 500, 1000, 2000, 4000, 5000, 5000};
    for (size_t i = 0; i < std::size(delays); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i));
        const std::string line = kPrefix + "reconnect in " + std::to_string(delays[i]) + "ms";
        ASSERT_TRUE(logs.waitFor(line, 1 + (i == 6 ? 1 : 0)));
        ASSERT_EQ(logs.count(connectLine), i + 1);
        // Backing off: sends fail (posted events are dropped), and nothing happens before the delay.
        EXPECT_FALSE(client->sendEventWithResult("while.backing.off"));
        client->postEvent("posted.while.backing.off");
        advance(delays[i] - 1);
        EXPECT_EQ(logs.count(connectLine), i + 1);
        advance(1);
        ASSERT_TRUE(logs.waitFor(connectLine, i + 2));
    }
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 5000ms", 3));
    EXPECT_EQ(logs.count(kPrefix + "failed: Connection refused"), 8u);
    EXPECT_FALSE(client->isConnected());

    // The host comes up: the next attempt connects and the back-off starts over.
    ASSERT_TRUE(closed.listen());
    advance(5000);
    auto host = closed.accept(5s);
    ASSERT_TRUE(host);
    ASSERT_TRUE(logs.waitFor(kPrefix + "connected"));
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(client->sendEventWithResult("now.connected"));
    ASSERT_TRUE(host->waitForEvent("now.connected", 5s));
    for (const auto& m : host->received()) EXPECT_NE(m["name"], "posted.while.backing.off");
    host->closeWrite();  // an orderly end of stream (closing with unread bytes would reset it)
    ASSERT_TRUE(logs.waitFor(kPrefix + "disconnected by peer"));
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 250ms", 2));
    advance(250);
    auto again = closed.accept(5s);
    ASSERT_TRUE(again);
    ASSERT_TRUE(logs.waitFor(kPrefix + "connected", 2));
    // A host that accepts and closes at once is retried at 250 ms each time.
    again->closeWrite();
    ASSERT_TRUE(logs.waitFor(kPrefix + "disconnected by peer", 2));
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 250ms", 3));
}

TEST_F(TcpLink, PongTimeoutDropsTheLinkOnTheMonotonicClock) {
    auto host = startConnected();
    ASSERT_TRUE(host);
    // A wall-clock step forward must not force a drop.
    clock.stepEpoch(3'600'000);
    for (int tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        advance(5000);
        ASSERT_TRUE(host->waitForKind("ping", 5s));
    }
    // Exactly 15 s without a pong is not yet more than 15 s.
    EXPECT_EQ(logs.count(kPrefix + "pong timeout"), 0u);
    EXPECT_TRUE(client->isConnected());
    // A step backwards must not delay it either.
    clock.stepEpoch(-7'200'000);
    advance(5000);
    ASSERT_TRUE(logs.waitFor(kPrefix + "pong timeout"));
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 250ms"));
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(host->waitClosed(5s));
    advance(250);
    EXPECT_TRUE(listener.accept(5s));
}

TEST_F(TcpLink, AnsweredPingsKeepTheLinkIndefinitely) {
    auto host = startConnected();
    ASSERT_TRUE(host);
    host->setAnswerPings(true);
    for (int tick = 1; tick <= 12; ++tick) {
        SCOPED_TRACE(tick);
        advance(5000);
        ASSERT_TRUE(host->waitForKind("ping", 5s));
        // A round trip after the pong: the link has read it.
        auto id = host->sendRequest("sync");
        ASSERT_TRUE(host->waitForResponse(id, 5s));
    }
    EXPECT_EQ(logs.count(kPrefix + "pong timeout"), 0u);
    EXPECT_TRUE(client->isConnected());
}

// The helper can stand still longer than the pong time-out (stopped, frozen around a suspend, a paused
// virtual machine). No ping went out meanwhile, so no pong could come back: the first tick after it sends
// its ping and gives the host its full time to answer. A host that answers keeps the link; one that has
// stopped answering is dropped at the first tick that finds more than 15 s since that ping.
struct LinkStandstillCase {
    const char* name;
    int64_t standstillMs;
    bool hostAnswers;  // after the standstill
};
void PrintTo(const LinkStandstillCase& c, std::ostream* os) { *os << c.name; }

class TcpLinkStandstill : public TcpLink, public ::testing::WithParamInterface<LinkStandstillCase> {};

TEST_P(TcpLinkStandstill, TheTickAfterItPingsInsteadOfTimingOut) {
    const LinkStandstillCase& c = GetParam();
    auto host = startConnected();
    ASSERT_TRUE(host);
    host->setAnswerPings(true);
    // A ping went out, and a round trip after any pong shows that the link has read it.
    const auto pinged = [&] {
        ASSERT_TRUE(host->waitForKind("ping", 5s));
        auto id = host->sendRequest("sync");
        ASSERT_TRUE(host->waitForResponse(id, 5s));
    };
    for (int i = 0; i < 2; ++i) {
        advance(5000);
        ASSERT_NO_FATAL_FAILURE(pinged());
    }
    host->setAnswerPings(c.hostAnswers);
    advance(c.standstillMs);  // the tick that was due meanwhile runs once the link runs again
    EXPECT_EQ(logs.count(kPrefix + "pong timeout"), 0u);
    ASSERT_TRUE(client->isConnected());
    ASSERT_NO_FATAL_FAILURE(pinged());
    for (int i = 1; i <= 3; ++i) {
        advance(5000);
        ASSERT_NO_FATAL_FAILURE(pinged());
    }
    EXPECT_EQ(logs.count(kPrefix + "pong timeout"), 0u) << "15 s since the ping is not yet more than 15 s";
    advance(5000);
    if (c.hostAnswers) {
        ASSERT_TRUE(host->waitForKind("ping", 5s));
        EXPECT_EQ(logs.count(kPrefix + "pong timeout"), 0u);
        EXPECT_TRUE(client->isConnected());
        EXPECT_EQ(logs.count(connectLine), 1u);
    } else {
        ASSERT_TRUE(logs.waitFor(kPrefix + "pong timeout"));
        EXPECT_FALSE(client->isConnected());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TcpLinkStandstill,
                         ::testing::Values(LinkStandstillCase{"sixteen_seconds", 16000, true},
                                           LinkStandstillCase{"an_hour", 3'600'000, true},
                                           LinkStandstillCase{"sixteen_seconds_then_no_more_pongs", 16000, false}),
                         [](const ::testing::TestParamInfo<LinkStandstillCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TcpLink, InvalidLengthDropsAndTheNextConnectionFramesFromItsFirstByte) {
    auto host = startConnected();
    ASSERT_TRUE(host);
    auto waiter = RequestOutcome::make();
    client->request("marlet.getStatus", std::nullopt, 2500, waiter->completion());
    ASSERT_TRUE(host->waitForKind("request", 5s));
    host->sendRaw(testhost::encodeFrame({{"kind", "event"}, {"name", "before"}}) +
                  testhost::rawFrame(BridgeFrame::kMaxBodyLength + 1, "{\"kind\":") +
                  testhost::encodeFrame({{"kind", "event"}, {"name", "after"}}));
    ASSERT_TRUE(logs.waitForStdout("[MacHelper] NativeBridge invalid frame length: 16777217"));
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 250ms"));
    ASSERT_TRUE(waiter->wait());
    EXPECT_FALSE(waiter->result());
    EXPECT_TRUE(host->waitClosed(5s));
    advance(250);
    auto next = listener.accept(5s);
    ASSERT_TRUE(next);
    ASSERT_TRUE(logs.waitFor(kPrefix + "connected", 2));
    next->sendEvent("first.on.new");
    ASSERT_TRUE(events.waitCount(2));
    EXPECT_EQ(events.values(), (std::vector<std::string>{"before", "first.on.new"}));
    // The invalid length is the only line on standard output.
    EXPECT_EQ(logs.out().size(), 1u);
}

TEST_F(TcpLink, RestartCancelsAndReconnectsAtOnceWithoutBackOff) {
    auto host = startConnected();
    ASSERT_TRUE(host);
    client->restart();
    auto next = listener.accept(5s);
    ASSERT_TRUE(next);
    ASSERT_TRUE(logs.waitFor(kPrefix + "cancelled"));
    ASSERT_TRUE(logs.waitFor(kPrefix + "connected", 2));
    EXPECT_EQ(logs.count(connectLine), 2u);
    EXPECT_TRUE(host->waitClosed(5s));
    for (const auto& line : logs.err()) EXPECT_EQ(line.find("reconnect in"), std::string::npos) << line;
    EXPECT_TRUE(client->isConnected());
}

TEST_F(TcpLink, DropEndsAWaitingRequestAtOnce) {
    auto host = startConnected();
    ASSERT_TRUE(host);
    auto waiter = RequestOutcome::make();
    client->request("marlet.getStatus", std::nullopt, 2500, waiter->completion());
    ASSERT_TRUE(host->waitForKind("request", 5s));
    host->close();
    ASSERT_TRUE(waiter->wait());  // no time has passed on the link's clock
    EXPECT_FALSE(waiter->result());
    EXPECT_TRUE(logs.waitFor(kPrefix + "disconnected by peer"));
}

TEST_F(TcpLink, RequestWhileDownWaitsItsFullTimeoutAndStopEndsItSooner) {
    testhost::TcpListener closed(false);
    makeClient(closed.port());
    auto timedOut = RequestOutcome::make();
    auto stopped = RequestOutcome::make();
    client->request("marlet.getStatus", std::nullopt, 2500, timedOut->completion());
    barrier();  // the request is registered before time moves
    advance(2499);
    EXPECT_EQ(timedOut->callCount(), 0);
    advance(1);
    ASSERT_TRUE(timedOut->wait());
    EXPECT_FALSE(timedOut->result());

    client->request("marlet.getStatus", std::nullopt, 2500, stopped->completion());
    client->stop();
    ASSERT_TRUE(stopped->wait());
    EXPECT_FALSE(stopped->result());
}

TEST_F(TcpLink, ReplyAfterADropGoesOutOnTheNewConnection) {
    Collected<NativeBridgeClient::ReplyFunction> held;
    makeClient(listener.port());
    client->onRequest = [&](const std::string&, const Json&, NativeBridgeClient::ReplyFunction reply) {
        held.add(std::move(reply));
    };
    client->start();
    auto host = listener.accept(5s);
    ASSERT_TRUE(host);
    ASSERT_TRUE(logs.waitFor(kPrefix + "connected"));
    auto id = host->sendRequest("session.status");
    ASSERT_TRUE(held.waitCount(1));
    host->close();
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 250ms"));
    advance(250);
    auto next = listener.accept(5s);
    ASSERT_TRUE(next);
    ASSERT_TRUE(logs.waitFor(kPrefix + "connected", 2));
    held.values().front()(BridgeRequestReply::ok(Json{{"state", "idle"}}));
    auto response = next->waitForResponse(id, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["payload"], (Json{{"state", "idle"}}));
    client.reset();  // before `held`, which its request handler fills
}

TEST_F(TcpLink, ReleasingARunningClientStopsEverything) {
    auto host = startConnected();
    ASSERT_TRUE(host);
    auto waiter = RequestOutcome::make();
    client->request("marlet.getStatus", std::nullopt, 2500, waiter->completion());
    client.reset();
    ASSERT_TRUE(waiter->wait());
    EXPECT_FALSE(waiter->result());
    EXPECT_TRUE(host->waitClosed(5s));
}

TEST_F(TcpLink, AListenerOfAnotherUserGetsNoFrameAndOurOwnListenerIsConnectedOnceItLetsGo) {
    if (!ForeignListener::available()) GTEST_SKIP() << "starting a listener as another user needs root";
    const int port = freePort();
    ForeignListener foreign(port);
    ASSERT_TRUE(foreign.listening());
    makeClient(port);
    client->postEvent("queued.before.ready");
    client->start();
    // Refused at once, before a byte is read or written; then the usual back-off, again and again.
    const int64_t delays[] = {250, 500, 1000};
    for (size_t i = 0; i < std::size(delays); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in " + std::to_string(delays[i]) + "ms"));
        EXPECT_FALSE(client->isConnected());
        EXPECT_FALSE(client->sendEventWithResult("while.refused"));
        advance(delays[i]);
        ASSERT_TRUE(logs.waitFor(connectLine, i + 2));
    }
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 2000ms"));
    const std::string refusal = kPrefix + "failed: listening end at 127.0.0.1:" + std::to_string(port) +
                                " belongs to uid 65534, not to uid " + std::to_string(geteuid()) + "; refused";
    EXPECT_EQ(logs.count(refusal), 4u);
    EXPECT_EQ(logs.count(kPrefix + "connected"), 0u);
    // Long enough for pings, had the link come up.
    advance(20000);
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 4000ms"));
    EXPECT_EQ(logs.count(refusal), 5u);

    auto tally = foreign.letGo();
    ASSERT_TRUE(tally);
    EXPECT_GE(tally->connections, 4u);
    EXPECT_EQ(tally->bytes, 0u) << "the other user's listener was sent something";

    // Our own listener takes the port: the next attempt connects and talks.
    testhost::TcpListener ours(/*listenNow=*/true, port);
    auto host = ourOwnListenerConnects(ours, port, 4000);
    ASSERT_TRUE(host);
    for (const auto& m : host->received()) EXPECT_NE(m.value("name", ""), "queued.before.ready");
}

TEST_F(TcpLink, AnAddressOfThisMachineBeyondLoopbackIsCheckedLikeLoopback) {
    if (!ForeignListener::available()) GTEST_SKIP() << "starting a listener as another user needs root";
    const auto address = ownAddressBeyondLoopback();
    if (!address) GTEST_SKIP() << "this machine has no IPv4 address beyond loopback";
    const std::string host = dotted(*address);
    const int port = freePort(*address);
    // Another user takes the port on every address of the machine before the host does.
    ForeignListener foreign(port, INADDR_ANY);
    ASSERT_TRUE(foreign.listening());
    makeClient(port, host);
    client->start();
    ASSERT_TRUE(logs.waitFor(kPrefix + "reconnect in 250ms"));
    EXPECT_EQ(logs.count(kPrefix + "failed: listening end at " + host + ":" + std::to_string(port) +
                         " belongs to uid 65534, not to uid " + std::to_string(geteuid()) + "; refused"),
              1u);
    EXPECT_EQ(logs.count(kPrefix + "connected"), 0u);
    auto tally = foreign.letGo();
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->bytes, 0u) << "the other user's listener was sent something";

    // Our own listener at that address is our host.
    testhost::TcpListener ours(/*listenNow=*/true, port, *address);
    EXPECT_TRUE(ourOwnListenerConnects(ours, port, 250));
}
