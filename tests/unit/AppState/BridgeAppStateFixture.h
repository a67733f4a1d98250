/*
 * Lets a test drive a BridgeAppState step by step, with no real connection or waiting. Events and
 * microphone changes go in through the fixture's helpers, which empty the main loop before they
 * return; the results are then read from the link's frames, the store and the log lines. Events,
 * posts and requests share one frame list, so their relative order can be checked. Answering a
 * request does not run the loop, so drain() has to follow when the effect is posted there.
 */
#pragma once
// A BridgeAppState on a scripted host link, a manual clock, a main loop run by hand, a URL opener and an
// activator that record what they are asked, and a list of running host copies the test sets.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MainLoop.h"
#include "Platform/UserDefaults.h"
#include "Services/BridgeAppState.h"

namespace pill::test {

using nlohmann::json;

// The link as BridgeAppState sees it. Sends complete at once with `sendResult` (as the link queue would
// report them); requests wait until the test answers them.
class FakeBridgeLink final : public BridgeLink {
public:
    struct Frame {
        std::string kind;  // "event" (sendEvent), "post" (postEvent) or "request"
        std::string name;
        // Null when the sender gave no payload, which differs from an empty object.
        json payload;
    };

    bool connected = true;
    bool stdio = false;
    bool sendResult = true;
    std::vector<Frame> frames;
    std::deque<RequestCompletion> pendingRequests;
    // Answering a request removes nothing here, so the size counts all requests made, not those
    // still waiting.
    std::vector<int64_t> requestTimeouts;
    int restarts = 0;

    bool isConnected() const override { return connected; }
    bool isStdioTransport() const override { return stdio; }
    void postEvent(const std::string& name, std::optional<json> payload) override {
        frames.push_back({"post", name, payload.value_or(json())});
    }
    void sendEvent(const std::string& name, std::optional<json> payload, SendCompletion completion) override {
        frames.push_back({"event", name, payload.value_or(json())});
        // Runs inside the sender's call, after the frame is recorded, so whatever the completion
        // sends lands behind this event.
        if (completion) completion(sendResult);
    }
    void request(const std::string& name, std::optional<json> payload, int64_t timeoutMs,
                 RequestCompletion completion) override {
        frames.push_back({"request", name, payload.value_or(json())});
        requestTimeouts.push_back(timeoutMs);
        pendingRequests.push_back(std::move(completion));
    }
    void restart() override { ++restarts; }

    // Answers the oldest waiting request.
    void answer(std::optional<json> payload) {
        // A failed ASSERT leaves only this function; the calling test carries on.
        ASSERT_FALSE(pendingRequests.empty());
        // Taken off the queue before it runs, so a completion that makes a new request or answers
        // another finds the queue already up to date.
        auto completion = std::move(pendingRequests.front());
        pendingRequests.pop_front();
        completion(std::move(payload));
    }

    // The events sent with sendEvent, by name, in order.
    std::vector<std::string> eventNames() const {
        std::vector<std::string> out;
        for (const auto& f : frames)
            if (f.kind == "event") out.push_back(f.name);
        return out;
    }
    std::vector<Frame> events(const std::string& name) const {
        std::vector<Frame> out;
        for (const auto& f : frames)
            if (f.kind == "event" && f.name == name) out.push_back(f);
        return out;
    }
    // The telemetry names posted, in order.
    std::vector<std::string> telemetryNames() const {
        // Telemetry travels as "overlay.telemetry" posts with its own name inside the payload. The
        // frames are const here, so operator[] cannot add a missing key: each such post must carry
        // "name".
        std::vector<std::string> out;
        for (const auto& f : frames)
            if (f.kind == "post" && f.name == "overlay.telemetry") out.push_back(f.payload["name"].get<std::string>());
        return out;
    }
    std::vector<json> telemetry(const std::string& name) const {
        std::vector<json> out;
        for (const auto& f : frames)
            if (f.kind == "post" && f.name == "overlay.telemetry" && f.payload["name"] == name)
                out.push_back(f.payload["properties"]);
        return out;
    }
    // Every frame in order, as "kind name".
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        // Telemetry is listed under its inner name, for example "post meeting_mic_acquired", so
        // that different posts can be told apart.
        for (const auto& f : frames) out.push_back(f.kind + " " + (f.name == "overlay.telemetry" ? f.payload["name"].get<std::string>() : f.name));
        return out;
    }
};

class FakeUrlOpener final : public UrlOpener {
public:
    Result result = Result::opened;
    std::vector<std::string> opened;
    Result open(const std::string& url) override {
        opened.push_back(url);
        return result;
    }
};

class FakeActivator final : public ApplicationActivator {
public:
    // Set by the test alone: activate() records the pid but does not make it the active one.
    int activePid = 0;
    bool activateResult = true;
    std::vector<int> activated;
    bool isActive(int pid) override { return pid == activePid; }
    bool activate(int pid) override {
        activated.push_back(pid);
        return activateResult;
    }
};

inline MicUser user(const std::string& id, const std::string& name) { return MicUser{id, name}; }

class BridgeAppStateTest : public ::testing::Test {
protected:
    // Order matters: members are destroyed in reverse, so `state`, declared last, lets go before
    // the loop, store and fakes it was given.
    ManualClock clock;
    MainLoop loop{clock};
    InMemoryUserDefaults defaults;
    DisabledAppsPreferencesStore disabled{defaults};
    FakeUrlOpener opener;
    FakeActivator activator;
    std::vector<RunningApplication> hostApps;
    std::vector<std::string> lines;
    OverlayStateStore store;
    std::shared_ptr<FakeBridgeLink> link = std::make_shared<FakeBridgeLink>();
    int promptQueries = 0;
    bool promptAnswer = true;
    std::shared_ptr<BridgeAppState> state;

    void SetUp() override {
        // The callbacks capture the fixture and read `hostApps` when called, so a test can change
        // the list after SetUp. Log lines are copied because a string_view does not own its text.
        state = BridgeAppState::create(BridgeAppState::Dependencies{
            loop, disabled, opener, activator, [this] { return hostApps; }, "pendrik",
            [this](std::string_view line) { lines.emplace_back(line); }});
        configure(link);
    }

    void configure(std::shared_ptr<BridgeLink> withLink, OverlayNotificationPreferences prefs = {}) {
        // `promptAnswer` is read at each query, so a new value counts from the next one without
        // configuring again.
        state->configure(std::move(withLink), &store, prefs, [this] {
            ++promptQueries;
            return promptAnswer;
        });
    }

    // Runs the main loop's jobs (and the jobs they post) until none is left.
    void drain() {
        // A job that keeps posting another ready job would keep this from returning.
        while (loop.runPending()) {
        }
    }

    void advance(int64_t ms) {
        // Time moves in one jump before jobs run: after advance(1000), a job due at 300 ms sees
        // the clock at 1000. Use smaller steps where the times between matter.
        clock.advance(ms);
        drain();
    }

    void event(const std::string& name, const json& payload = json::object()) {
        state->handleBridgeEvent(name, payload);
        drain();
    }

    // `current` is everyone on the microphone and `added` only the newcomers. Nothing derives one
    // from the other, so the test must keep them consistent: Zoom leaving Slack behind is
    // mic({slack}, {}).
    void mic(const MicUserSet& current, const MicUserSet& added) {
        state->handleMicUsersChanged(current, added);
        drain();
    }

    bool hasLine(const std::string& text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    size_t countLinesStartingWith(const std::string& prefix) const {
        size_t n = 0;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    OverlayPresentation shown() const { return store.presentation.get(); }
};

}  // namespace pill::test
