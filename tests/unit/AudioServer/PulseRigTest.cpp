/*
 * Runs PulseConnection against the audio server that the fixture's rig controls, so a failure may
 * lie in either. The tests change the server through the rig by unplugging, restarting or dropping
 * a client, then check what connections report. Lookups are made straight after a change, whereas
 * events and breaks reach handlers in their own time and are waited for with a limit.
 */
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/AudioServerTest.h"
#include "Platform/PulseConnection.h"

using namespace pill;
using namespace pill::test;

using PulseRigTest = AudioServerTest;

// The rig's own promises, which every capture test relies on.
TEST_F(PulseRigTest, OffersSpeakersAndThreeLabelledMicrophones) {
    auto connection = PulseConnection::connect("rig-test");
    const auto server = connection->serverInfo();
    EXPECT_EQ(server.defaultSinkName, "speakers");
    EXPECT_EQ(server.defaultSourceName, "mic");
    EXPECT_EQ(server.serverName, "pulseaudio");
    std::vector<std::string> descriptions;
    for (const auto& s : connection->sources()) {
        // The speakers' monitor is listed as a source too, so it is skipped to leave the
        // microphones.
        if (!s.monitorOfSink) descriptions.push_back(s.description);
    }
    // Comparing vectors makes the order count as well as the names.
    EXPECT_EQ(descriptions,
              (std::vector<std::string>{"Rig Microphone", "Rig Second Microphone", "Rig Stereo Microphone"}));
    auto stereo = connection->source("stereo-mic");
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->channels, 2);
    auto speakers = connection->sink("speakers");
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->monitorSourceName, "speakers.monitor");
    EXPECT_FALSE(connection->sink("nonexistent"));
    EXPECT_GT(rig().daemonPid(), 0);
    // Signal 0 delivers nothing; kill only reports whether the process exists and may be
    // signalled.
    EXPECT_EQ(kill(rig().daemonPid(), 0), 0);
}

TEST_F(PulseRigTest, AMicrophoneCanVanishAndComeBack) {
    auto connection = PulseConnection::connect("rig-test");
    rig().unplug("mic2");
    // There is no wait here, so the test relies on unplug returning only once the source is gone,
    // and on plug likewise.
    EXPECT_FALSE(connection->source("mic2"));
    rig().plug("mic2");
    auto back = connection->source("mic2");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->description, "Rig Second Microphone");
}

TEST_F(PulseRigTest, TheRefusingAddressDeniesAccess) {
    setenv("PULSE_COOKIE", (folder() / "wrong-cookie").c_str(), 1);
    {
        // The temporary stream closes at the end of this statement, so the cookie is on disk
        // before the connection attempt.
        std::ofstream(folder() / "wrong-cookie") << std::string(256, 'x');
    }
    // The environment belongs to the whole process: without the restore below, later tests would
    // go to the refusing address.
    const std::string saved = rig().server();
    setenv("PULSE_SERVER", rig().deniedServer().c_str(), 1);
    try {
        PulseConnection::connect("rig-test");
        // Records the failure without leaving the test, so the environment is still restored.
        ADD_FAILURE() << "connected";
    } catch (const PulseError& e) {
        EXPECT_TRUE(e.accessDenied()) << e.what();
    }
    setenv("PULSE_SERVER", saved.c_str(), 1);
    unsetenv("PULSE_COOKIE");
}

// The captures share one connection: every user sees the server's events and the break through its own
// handlers until it removes them, and a broken connection is not handed out again.
TEST_F(PulseRigTest, ASharedConnectionServesEveryUserUntilItBreaks) {
    auto first = PulseConnection::shared("rig-test");
    auto second = PulseConnection::shared("rig-test");
    EXPECT_EQ(first, second);

    std::mutex m;
    std::condition_variable cv;
    int firstEvents = 0, secondEvents = 0, removedEvents = 0, breaks = 0, removedBreaks = 0;
    // Handlers run while the test thread waits, so the counters are raised and read under the
    // mutex.
    auto count = [&](int& n) {
        std::lock_guard<std::mutex> g(m);
        ++n;
        cv.notify_all();
    };
    const auto a = first->subscribe([&](const PulseEvent&) { count(firstEvents); });
    const auto b = second->subscribe([&](const PulseEvent&) { count(secondEvents); });
    const auto gone = first->subscribe([&](const PulseEvent&) { count(removedEvents); });
    first->unsubscribe(gone);
    first->addOnDisconnected([&](const PulseError&) { count(breaks); });
    const auto goneBreak = first->addOnDisconnected([&](const PulseError&) { count(removedBreaks); });
    first->removeOnDisconnected(goneBreak);

    rig().unplug("mic2");
    rig().plug("mic2");
    {
        std::unique_lock<std::mutex> lock(m);
        // Asks for at least one event each, since an unplug and a plug can raise several.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return firstEvents > 0 && secondEvents > 0; }));
        EXPECT_EQ(removedEvents, 0);
    }
    first->unsubscribe(a);
    second->unsubscribe(b);

    rig().restart();
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return breaks > 0; }));
        // The wait ends at the first break; this also catches a second one counted by then.
        EXPECT_EQ(breaks, 1);
        EXPECT_EQ(removedBreaks, 0);
    }
    EXPECT_FALSE(first->connected());
    auto fresh = PulseConnection::shared("rig-test");
    // The broken connection is still held by first, so a new one cannot share its address.
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(fresh->connected());
    EXPECT_TRUE(fresh->source("mic"));
}

// A dropped client sees its connection break, as after a server restart, while the daemon and its other
// clients stay: connecting again works at once.
TEST_F(PulseRigTest, AClientCanBeDroppedWhileTheDaemonStays) {
    std::atomic<int> breaks{0};
    auto dropped = PulseConnection::connect("rig-test-dropped");
    dropped->addOnDisconnected([&](const PulseError&) { breaks.fetch_add(1); });
    auto other = PulseConnection::connect("rig-test-other");
    EXPECT_EQ(rig().dropClients("rig-test-dropped"), 1);
    EXPECT_TRUE(eventually([&] { return breaks.load() == 1; }, 5000));
    EXPECT_FALSE(dropped->connected());
    EXPECT_TRUE(other->connected());
    EXPECT_TRUE(PulseConnection::connect("rig-test-dropped")->source("mic"));
    // The result counts the clients dropped: 1 for the match above, 0 for a name nobody uses.
    EXPECT_EQ(rig().dropClients("rig-test-absent"), 0);
}
