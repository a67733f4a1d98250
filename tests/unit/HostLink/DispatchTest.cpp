// The frame path end to end over the standard-input/output transport, with the test host on the other
// ends of two pipes: dispatch of events and requests, replies, the helper's own requests.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include "LinkTestSupport.h"
#include "Services/HostLink/BridgeFrame.h"
#include "TestHostFrames.h"

using namespace pill;
using namespace pill::test;

namespace {

// One call of the event handler, copied so that the test thread can look at it after the callback
// has returned.
struct Event {
    std::string name;
    Json payload;
};

// Gives each test a started client on pipes, with a recorder as its event handler. Tests write
// frames as the host, then read events for what was delivered and link.host for what was sent
// back.
class Dispatch : public ::testing::Test {
protected:
    // The handler is set before start(), so no event can arrive while it is still missing. Waiting
    // for the second log line means that each test begins on a connected link with exactly the two
    // attach lines logged.
    void SetUp() override {
        link.client->onEvent = [this](const std::string& name, const Json& payload) {
            events.add({name, payload});
        };
        link.client->start();
        ASSERT_TRUE(link.logs.waitFor("[MacHelper] NativeBridge connected (stdio)"));
    }
    // For messages that are valid JSON documents. rawBody below takes any bytes as a body and
    // gives them a matching length header.
    std::string frame(const Json& message) { return testhost::encodeFrame(message); }
    std::string rawBody(const std::string& body) {
        return testhost::rawFrame(static_cast<uint32_t>(body.size()), body);
    }

    // Members are destroyed in reverse order, so the clock, which the client uses through a
    // pointer, must stand before the link.
    ManualClock clock;
    Collected<Event> events;  // outlives the link, which may still deliver while it stops
    PipeLink link{clock};
};


}  // namespace

TEST_F(Dispatch, LogsTheStdioAttachLinesAndIsConnected) {
    EXPECT_EQ(link.logs.err(), (std::vector<std::string>{"[MacHelper] NativeBridge connect -> stdio",
                                                         "[MacHelper] NativeBridge connected (stdio)"}));
    EXPECT_TRUE(link.client->isConnected());
    EXPECT_TRUE(link.client->isStdioTransport());
}

TEST_F(Dispatch, EventsReachTheHandlerInOrderWithObjectPayloadsOnly) {
    // Of the six frames only the nameless one is lost. An array, null, text or missing payload
    // does not stop delivery; the handler is given an empty object in its place.
    std::string bytes = frame({{"kind", "event"}, {"name", "one"}, {"payload", {{"a", 1}}}}) +
                        frame({{"kind", "event"}, {"name", "two"}, {"payload", Json::array({1, 2})}}) +
                        frame({{"kind", "event"}, {"name", "three"}, {"payload", nullptr}}) +
                        frame({{"kind", "event"}, {"name", "four"}, {"payload", "text"}}) +
                        frame({{"kind", "event"}, {"payload", {{"a", 1}}}}) +  // no name: never delivered
                        frame({{"kind", "event"}, {"name", "five"}});
    // Byte by byte: every frame is split, its header too.
    for (char c : bytes) link.host->sendRaw(std::string(1, c));
    ASSERT_TRUE(events.waitCount(5));
    link.barrier();
    // Read again after the barrier, because waitCount is already satisfied at five and would not
    // notice a sixth event.
    auto got = events.values();
    ASSERT_EQ(got.size(), 5u);
    const char* names[] = {"one", "two", "three", "four", "five"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].name, names[i]);
    EXPECT_EQ(got[0].payload, (Json{{"a", 1}}));
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(got[i].payload, Json::object()) << names[i];
}

TEST_F(Dispatch, UnusableBodiesAreDroppedSilentlyAndTheNextFrameIsRead) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Cases whose body is no encodable message are written as raw text; the others are real
    // documents with one field missing, of the wrong type or unknown.
    const Case cases[] = {
        {"not JSON", rawBody("not json")},
        {"truncated JSON", rawBody(R"({"kind":"event")")},
        {"invalid UTF-8", rawBody("{\"kind\":\"event\",\"name\":\"\xff\xfe\"}")},
        {"an array", rawBody("[1,2,3]")},
        {"a string", rawBody("\"event\"")},
        {"an empty object", rawBody("{}")},
        {"kind a number", frame({{"kind", 5}, {"name", "x"}})},
        {"kind in other case", frame({{"kind", "PING"}})},
        {"unknown kind", frame({{"kind", "notify"}, {"name", "x"}})},
        {"event name not a string", frame({{"kind", "event"}, {"name", 7}})},
        {"request without id", frame({{"kind", "request"}, {"name", "session.status"}})},
        {"request id a number", frame({{"kind", "request"}, {"name", "session.status"}, {"id", 7}})},
        {"request without name", frame({{"kind", "request"}, {"id", "R1"}})},
        {"response without replyTo", frame({{"kind", "response"}, {"ok", true}})},
        {"response to nothing", frame({{"kind", "response"}, {"replyTo", "NOPE"}, {"ok", true}})},
        {"deep nesting", rawBody(std::string(100000, '[') + std::string(100000, ']'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = events.size();
        // The bad frame and a good one go out in a single write. If the reader lost its place in
        // the stream over the bad body, the good event would not be found.
        link.host->sendRaw(c.bytes + frame({{"kind", "event"}, {"name", "after"}}));
        ASSERT_TRUE(events.waitCount(before + 1));
        EXPECT_EQ(events.values().back().name, "after");
    }
    link.barrier();
    // One event for each case means that only the "after" events were delivered, since a single
    // extra one would break the equality.
    EXPECT_EQ(events.size(), std::size(cases));
    // Nothing was answered or logged, and the link is still up.
    EXPECT_EQ(link.host->received().size(), 1u);  // the barrier alone
    // The two lines are those of the attach in SetUp.
    EXPECT_EQ(link.logs.err().size(), 2u);
    EXPECT_TRUE(link.logs.out().empty());
    EXPECT_TRUE(link.client->isConnected());
    // A body that cannot be used is no reason to end the link; compare the invalid frame length in
    // the last test of these.
    EXPECT_EQ(link.parentLossCount(), 0);
}

namespace {
// An envelope whose payload holds `levels` objects inside each other.
std::string nestedBody(const std::string& head, int levels) {
    // The head is an envelope without its closing brace, which the return adds. With the head
    // {"kind":"event" and two levels the result is {"kind":"event","payload":{"a":{"a":1}}}.
    std::string body = head + R"(,"payload":)";
    for (int i = 0; i < levels; ++i) body += R"({"a":)";
    body += "1";
    body.append(static_cast<size_t>(levels), '}');
    return body + "}";
}
}  // namespace

TEST_F(Dispatch, DeeplyNestedPayloadIsDroppedAndTheLinkGoesOn) {
    std::vector<std::string> requests;
    // The handler records the name and also replies, so a request that slipped through would show
    // twice: in the list and as a response at the host.
    link.client->onRequest = [&requests](const std::string& name, const Json&, NativeBridgeClient::ReplyFunction reply) {
        requests.push_back(name);
        reply(BridgeRequestReply::ok());
    };
    // Some 100,000 levels in about 600 KB, far under the frame limit: it must neither reach a handler nor
    // bring the link (or the process) down.
    link.host->sendRaw(rawBody(nestedBody(R"({"kind":"event","name":"deep")", 100000)) +
                       rawBody(nestedBody(R"({"kind":"request","id":"R1","name":"deep.request")", 100000)) +
                       rawBody(nestedBody(R"({"kind":"response","replyTo":"X","ok":true)", 100000)) +
                       frame({{"kind", "event"}, {"name", "after"}}));
    // Three unusable frames come before this event, one each of the kinds event, request and
    // response, so its arrival shows that all three were read past.
    ASSERT_TRUE(events.waitCount(1));
    EXPECT_EQ(events.values().back().name, "after");
    // The deepest body still usable: the envelope and its payload together nest kMaxNestingDepth deep.
    const int usable = BridgeFrame::kMaxNestingDepth - 1;
    // The envelope itself is one level, so a payload of kMaxNestingDepth - 1 objects reaches the
    // limit exactly and one more object exceeds it.
    link.host->sendRaw(rawBody(nestedBody(R"({"kind":"event","name":"deepest")", usable)) +
                       rawBody(nestedBody(R"({"kind":"event","name":"one too deep")", usable + 1)) +
                       frame({{"kind", "event"}, {"name", "last"}}));
    ASSERT_TRUE(events.waitCount(3));
    link.barrier();
    auto got = events.values();
    // The three are "after" from the first write and then "deepest" and "last"; "one too deep" is
    // missing between them.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].name, "deepest");
    EXPECT_EQ(got[2].name, "last");
    EXPECT_TRUE(requests.empty());
    // The barrier has already come through, so there is nothing left to wait for and a zero
    // time-out is enough.
    EXPECT_FALSE(link.host->waitForKind("response", 0ms));
    EXPECT_TRUE(link.client->isConnected());
    EXPECT_EQ(link.parentLossCount(), 0);
}

TEST_F(Dispatch, RequestWithoutHandlerIsAnsweredRequestUnhandled) {
    // The fixture sets only onEvent. With no request handler, the client itself has to answer, or
    // the host would be left waiting.
    auto id = link.host->sendRequest("session.status", Json{{"x", 1}});
    auto response = link.host->waitForResponse(id, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["ok"], false);
    EXPECT_EQ((*response)["error"],
              (Json{{"code", "REQUEST_UNHANDLED"}, {"message", "No handler for request: session.status"}}));
    EXPECT_EQ((*response)["v"], 1);
    // The answer's own id is new, and the request is named by replyTo.
    EXPECT_NE((*response)["id"], id);
    EXPECT_EQ(response->size(), 7u);  // v id ts kind replyTo ok error
    // The manual clock moves only when a test advances it, so the timestamp can be compared
    // exactly.
    EXPECT_EQ((*response)["ts"], clock.epochMs());
}

TEST_F(Dispatch, HandlerRepliesOnceFromAnyThreadAndSecondRepliesAreIgnored) {
    std::vector<std::thread> repliers;
    std::mutex mutex;
    link.client->onRequest = [&](const std::string& name, const Json& payload,
                                 NativeBridgeClient::ReplyFunction reply) {
        // Held for the whole call, loop included. A response to "later" can reach the test while
        // the second thread is still being added, and the lock makes the join below wait until
        // both are in the vector.
        std::lock_guard<std::mutex> g(mutex);
        if (name == "twice") {
            // The first reply wins. Since the second is an error, r1 would show ok false if it had
            // replaced the first.
            reply(BridgeRequestReply::ok(payload));
            reply(BridgeRequestReply::error("DB_ERROR", "second"));
        } else {
            // Answered later from another thread, twice at once.
            for (int i = 0; i < 2; ++i)
                repliers.emplace_back([reply, i] { reply(BridgeRequestReply::error("E" + std::to_string(i), "m")); });
        }
    };
    auto first = link.host->sendRequest("twice", Json{{"echo", true}});
    auto second = link.host->sendRequest("later");
    auto r1 = link.host->waitForResponse(first, 5s);
    auto r2 = link.host->waitForResponse(second, 5s);
    {
        std::lock_guard<std::mutex> g(mutex);
        // The repliers do not take this mutex, so joining them while holding it cannot block them.
        for (auto& t : repliers) t.join();
    }
    // Runs after the joins, when every reply has been made, so a surplus response would reach the
    // host ahead of the barrier event.
    link.barrier();
    ASSERT_TRUE(r1);
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r1)["ok"], true);
    EXPECT_EQ((*r1)["payload"], (Json{{"echo", true}}));
    // Either thread may win the race, so the code can be E0 or E1 and only the failure itself is
    // checked.
    EXPECT_EQ((*r2)["ok"], false);
    EXPECT_FALSE(link.host->waitForKind("response", 0ms));  // no second response to either
}

TEST_F(Dispatch, PingIsAnsweredWithAFreshPong) {
    link.host->send(Json{{"v", 1}, {"id", "PING-1"}, {"ts", 1}, {"kind", "ping"}});
    auto pong = link.host->waitForKind("pong", 5s);
    ASSERT_TRUE(pong);
    EXPECT_NE((*pong)["id"], "PING-1");
    // The four keys are v, id, ts and kind. A pong does not name the ping it answers.
    EXPECT_EQ(pong->size(), 4u);
    EXPECT_FALSE(pong->contains("replyTo"));
}

TEST_F(Dispatch, ResponsesCompleteTheMatchingRequest) {
    struct Case {
        const char* what;
        // A function, because the id is generated by the client and is known only once its request
        // has reached the host.
        std::function<Json(const std::string& id)> response;
        // Empty stands for a completion without a value. A success without a payload and a failure
        // look the same to the caller.
        std::optional<Json> expected;
    };
    const Case cases[] = {
        {"ok with an object",
         [](const std::string& id) { return testhost::Connection::makeResponse(id, true, Json{{"phase", "idle"}}); },
         Json{{"phase", "idle"}}},
        {"ok with a string", [](const std::string& id) { return testhost::Connection::makeResponse(id, true, "s"); },
         Json("s")},
        {"ok without payload",
         [](const std::string& id) { return testhost::Connection::makeResponse(id, true, std::nullopt); },
         std::nullopt},
        {"ok the string true",
         [](const std::string& id) {
             auto r = testhost::Connection::makeResponse(id, true, Json{{"a", 1}});
             // Only the JSON boolean true counts as success. The payload is left in place, so the
             // type of ok is the one thing that can make the outcome empty.
             r["ok"] = "true";
             return r;
         },
         std::nullopt},
        {"ok missing",
         [](const std::string& id) {
             auto r = testhost::Connection::makeResponse(id, true, Json{{"a", 1}});
             // A payload alone does not imply success: without ok the response completes the
             // request with no value.
             r.erase("ok");
             return r;
         },
         std::nullopt},
        {"ok false",
         [](const std::string& id) {
             auto r = testhost::Connection::makeResponse(id, false, std::nullopt);
             r["error"] = {{"code", "X"}, {"message", "y"}};
             return r;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = RequestOutcome::make();
        link.client->request("marlet.getStatus", std::nullopt, 2500,
                             outcome->completion());
        auto request = link.host->waitForKind("request", 5s);
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["name"], "marlet.getStatus");
        // A request made with no payload leaves the key out instead of sending null.
        EXPECT_FALSE(request->contains("payload"));
        const std::string id = (*request)["id"];
        link.host->send(c.response(id));
        ASSERT_TRUE(outcome->wait());
        EXPECT_EQ(outcome->result(), c.expected);
        // A duplicate response and the time-out later change nothing.
        link.host->send(c.response(id));
        // Moves the clock to the request's full time-out. If its timer were still pending, the
        // barrier would let it run and the completion would be called a second time.
        clock.advance(2500);
        link.barrier();
        EXPECT_EQ(outcome->callCount(), 1);
    }
}

TEST_F(Dispatch, RequestTimesOutAfterItsTimeoutNeverBelowOneHundredMs) {
    struct Case {
        int64_t timeoutMs;
        int64_t expectedMs;
    };
    // Three values lie below the floor and are raised to 100, including 99 just under it and a
    // negative one; 2500 is used as given.
    for (const Case& c : {Case{0, 100}, Case{-5, 100}, Case{99, 100}, Case{2500, 2500}}) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeoutMs));
        auto outcome = RequestOutcome::make();
        link.client->request("marlet.getStatus", Json{{"q", 1}}, c.timeoutMs,
                             outcome->completion());
        auto request = link.host->waitForKind("request", 5s);
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["payload"], (Json{{"q", 1}}));
        // Stops one millisecond early, for example at 99 for a time-out of 0. The barrier gives a
        // timer that is due the chance to run, so a count of zero means that it was really not
        // due.
        clock.advance(c.expectedMs - 1);
        link.barrier();
        EXPECT_EQ(outcome->callCount(), 0);
        // The final millisecond makes the timer due, which pins the time-out to the exact value.
        clock.advance(1);
        ASSERT_TRUE(outcome->wait());
        // A time-out is reported as an empty result, just like a failed response.
        EXPECT_FALSE(outcome->result());
        // The late response is dropped.
        link.host->send(testhost::Connection::makeResponse((*request)["id"], true, Json{{"late", true}}));
        link.barrier();
        EXPECT_EQ(outcome->callCount(), 1);
    }
}

TEST_F(Dispatch, PayloadsWithoutJsonFormAreNeverSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // This call reports the refusal to its caller. postEvent further down gives the test no result
    // to look at, so its silence is judged from what the host received.
    EXPECT_FALSE(link.client->sendEventWithResult("audio.level", Json{{"level", nan}}));
    EXPECT_FALSE(link.client->sendEventWithResult(
        "audio.level", Json{{"level", std::numeric_limits<double>::infinity()}}));
    EXPECT_FALSE(link.client->sendEventWithResult("bad.utf8", Json{{"s", std::string("\xc3")}}));
    link.client->postEvent("audio.level", Json{{"level", -nan}});
    auto outcome = RequestOutcome::make();
    link.client->request("marlet.getStatus", Json{{"x", nan}}, 300,
                         outcome->completion());
    // Posted after the refused messages, so once it has arrived a frame from one of them would
    // have been seen too.
    link.client->postEvent("fine", Json{{"level", 0.5}});
    ASSERT_TRUE(link.host->waitForEvent("fine", 5s));
    link.barrier();
    EXPECT_EQ(link.host->received().size(), 2u);  // "fine" and the barrier
    EXPECT_EQ(outcome->callCount(), 0);            // an unsent request waits for its time-out
    // Reaches the 300 ms the request was given. The caller still gets its one completion, although
    // the host never saw the request.
    clock.advance(300);
    ASSERT_TRUE(outcome->wait());
    EXPECT_FALSE(outcome->result());
    EXPECT_EQ(link.logs.err().size(), 2u);  // nothing logged
}

TEST_F(Dispatch, EventPostedAsTextArrivesAsItsDocumentWouldInOrder) {
    const Json payload{{"localSessionId", "s1"}, {"rms", 0.25f}, {"peak", 0.5f}, {"isSpeech", false}, {"elapsedMs", 128}};
    link.client->postEvent("audio.level", payload);
    // The same payload as above, already serialized. The client adds the envelope, so id, ts and
    // the other fields are still its own work.
    link.client->postEventJson("audio.level", payload.dump());
    link.client->postEventJson("bad.utf8", "{}");  // the name is fine: sent
    link.client->postEventJson("\xc3", "{}");      // no frame for it: dropped
    link.client->postEvent("fine", Json::object());
    ASSERT_TRUE(link.host->waitForEvent("fine", 5s));
    link.barrier();
    const auto received = link.host->received();
    ASSERT_EQ(received.size(), 5u);  // the four sendable events and the barrier
    EXPECT_EQ(received[1]["name"], "audio.level");
    // Both payloads are compared as parsed documents; the ids further down must differ, since each
    // event is given its own.
    EXPECT_EQ(received[1]["payload"], received[0]["payload"]);
    EXPECT_EQ(received[1]["kind"], "event");
    EXPECT_EQ(received[1]["v"], 1);
    EXPECT_EQ(received[1]["ts"], clock.epochMs());
    EXPECT_NE(received[1]["id"], received[0]["id"]);
    EXPECT_EQ(received[2]["name"], "bad.utf8");
    // Directly after "bad.utf8" at index 2, so the event with the unusable name left no gap and
    // did not hold up its successor.
    EXPECT_EQ(received[3]["name"], "fine");
}

TEST_F(Dispatch, ConcurrentPostEventsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // The padding varies from 0 to 299 characters, so frame sizes keep changing and
                // two mixed writes would hardly line up as valid frames by chance.
                link.client->postEvent("chunk_ready", Json{{"thread", t}, {"seq", i}, {"pad", std::string(i % 300, 'x')}});
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(link.host->waitForCount(kThreads * kEach, 20s));
    EXPECT_FALSE(link.host->sawBadFrame());
    // Holds the sequence number expected next from each thread. Events of different threads may
    // arrive in any mixture, but a lost, repeated or swapped one breaks its own thread's count.
    std::vector<int> next(kThreads, 0);
    for (const auto& m : link.host->received()) {
        ASSERT_EQ(m["name"], "chunk_ready");
        int t = m["payload"]["thread"];
        ASSERT_EQ(m["payload"]["seq"], next[t]) << "thread " << t;  // each thread's events in its order
        ++next[t];
    }
    // The loop above checks only what arrived; this shows that no thread's events stop short of
    // the last one.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST_F(Dispatch, BodyOfExactlySixteenMebibytesIsDeliveredAndOneByteMoreEndsTheLink) {
    // Pads a real event to the exact size asked for. The fixed text takes 50 bytes, 47 before the
    // padding and 3 after it, so a size below 50 would make the subtraction wrap around.
    auto bodyOfSize = [](size_t size) {
        const std::string head = R"({"kind":"event","name":"big","payload":{"pad":")";
        const std::string tail = R"("}})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    const std::string atBound = bodyOfSize(BridgeFrame::kMaxBodyLength);
    // Ties the constant to its number, which the log line at the end also depends on: 16,777,216
    // plus one.
    ASSERT_EQ(atBound.size(), 16'777'216u);
    link.host->sendRaw(rawBody(atBound));
    // Parsing 16 MiB takes about 10 s in the sanitizer build on a busy machine: the wait bounds a hang, not
    // the speed.
    ASSERT_TRUE(events.waitCount(1, 60s));
    EXPECT_EQ(events.values()[0].name, "big");
    // The padding comes back whole: 16,777,216 less the 50 fixed bytes is 16,777,166.
    EXPECT_EQ(events.values()[0].payload["pad"].get<std::string>().size(), atBound.size() - 50);
    EXPECT_EQ(link.parentLossCount(), 0);

    // Only the header and the body's start: nobody reads the rest once the link has ended.
    link.host->sendRaw(rawBody(bodyOfSize(BridgeFrame::kMaxBodyLength + 1)).substr(0, 1000));
    // The header alone announces one byte too many, so the link must end although only 996 bytes
    // of the body were sent.
    ASSERT_TRUE(link.waitParentLoss());
    // This line goes to standard output, unlike the attach lines, which go to standard error.
    EXPECT_EQ(link.logs.out(), std::vector<std::string>{"[MacHelper] NativeBridge invalid frame length: 16777217"});
    // Still only the event from the first half: the start of the oversized body is not delivered.
    EXPECT_EQ(events.size(), 1u);
}
