// The host link's costs over loopback TCP and over pipes (the standard-input/output transport): request
// round trips both ways through the test host (median and 99th percentile), and events sent per second
// with every one of them arriving; and what one "audio.level" event costs to make into a frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "Platform/BrokenPipe.h"
#include "Services/HostLink/BridgeEnvelope.h"
#include "Services/HostLink/BridgeFrame.h"
#include "Services/HostLink/NativeBridgeClient.h"
#include "Services/Recording/SessionRecorder.h"
#include "TestHostConnection.h"
#include "TestHostTcpListener.h"

using namespace pill;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A started link and the test host's end of it.
struct Link {
    // Set for TCP alone; pipes have nothing to accept.
    std::unique_ptr<testhost::TcpListener> listener;
    std::unique_ptr<testhost::Connection> host;
    std::unique_ptr<NativeBridgeClient> client;
    int fds[2] = {-1, -1};  // the helper's ends of the pipes

    using Configure = std::function<void(NativeBridgeClient&)>;

    // The listener comes first because the client needs its port, and `configure` runs before
    // start() so that a handler is in place when the first request arrives. If accept() yields no
    // connection within 5 s the caller gets null, which the benchmarks report as "no link".
    static std::unique_ptr<Link> tcp(const Configure& configure = nullptr) {
        auto link = std::make_unique<Link>();
        link->listener = std::make_unique<testhost::TcpListener>();
        link->client = std::make_unique<NativeBridgeClient>("127.0.0.1", link->listener->port(), options());
        if (configure) configure(*link->client);
        link->client->start();
        link->host = link->listener->accept(5s);
        while (link->host && !link->client->isConnected()) std::this_thread::sleep_for(1ms);
        return link->host ? std::move(link) : nullptr;
    }
    // Two one-way pipes, crossed: the client reads what the host writes into toHelper, and the
    // host reads what the client writes into toHost. The result is null if a pipe cannot be made.
    static std::unique_ptr<Link> pipes(const Configure& configure = nullptr) {
        auto link = std::make_unique<Link>();
        int toHelper[2], toHost[2];
        if (pipe2(toHelper, O_CLOEXEC) != 0 || pipe2(toHost, O_CLOEXEC) != 0) return nullptr;
        // The client's two ends are kept for the destructor to close; the host's ends go to its
        // Connection and are not recorded here.
        link->fds[0] = toHelper[0];
        link->fds[1] = toHost[1];
        link->host = std::make_unique<testhost::Connection>(toHost[0], toHelper[1]);
        link->client = std::make_unique<NativeBridgeClient>(toHelper[0], toHost[1], options());
        if (configure) configure(*link->client);
        link->client->start();
        return link;
    }
    static NativeBridgeClient::Options options() {
        // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the
        // process. Both factories pass through here before their client exists.
        ignoreBrokenPipeSignal();
        NativeBridgeClient::Options o;
        // Log lines are dropped, so that printing does not weigh on the timings.
        o.log = [](BridgeLogStream, std::string_view) {};
        return o;
    }
    ~Link() {
        // The client goes before the descriptors it was given: if they were closed first, their
        // numbers could be reused while it still worked on them. With TCP both are -1 and the loop
        // closes nothing.
        client.reset();
        host.reset();
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Times the client's requests one after another, from just before request() until the waiting
// thread has woken, so each sample includes that thread switch.
void requestRoundTrip(benchmark::State& state, std::unique_ptr<Link> link) {
    if (!link) return state.SkipWithError("no link");
    link->host->setKeepFrames(false);
    link->host->setRequestResponder([](const Json& request) {
        return std::optional<Json>(
            testhost::Connection::makeResponse(request["id"], true, Json{{"phase", "idle"}}));
    });
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<double> micros;
    int failures = 0;
    for (auto _ : state) {
        // Lives for one iteration and is captured by reference, so the loop must not move on
        // before the callback has run; the wait below sees to that.
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        link->client->request("marlet.getStatus", std::nullopt, 2500, [&](std::optional<Json> reply) {
            std::lock_guard<std::mutex> g(mutex);
            // An empty reply is counted but still sets `done`, since the wait has no timeout of
            // its own; the failure is reported after the loop.
            if (!reply) ++failures;
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a reply that came before the wait began, whose notification would
        // otherwise be missed.
        cv.wait(lock, [&] { return done; });
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (failures) state.SkipWithError("a request got no reply");
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        // With the 5,000 sorted samples of the registered runs, the median is at index 2,500 and
        // the 99th percentile at index 4,950.
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}

// The host's request answered by the helper's handler at once, timed on the host's side.
void hostRequestRoundTrip(benchmark::State& state, std::unique_ptr<Link> link) {
    if (!link) return state.SkipWithError("no link");
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto id = link->host->sendRequest("session.status");
        // A response that does not come within 5 s ends the benchmark here, before the counters
        // are set.
        if (!link->host->waitForResponse(id, 5s)) return state.SkipWithError("no response");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}

// Posts a burst without pausing, then waits for the host to count it, so the measured time covers
// delivery and not just the posting.
void eventsWithoutLoss(benchmark::State& state, std::unique_ptr<Link> link) {
    if (!link) return state.SkipWithError("no link");
    link->host->setKeepFrames(false);
    const Json payload{{"localSessionId", "bench-session"}, {"seq", 0}, {"rms", 0.25}, {"peak", 0.5}};
    const int perIteration = static_cast<int>(state.range(0));
    size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < perIteration; ++i) link->client->postEvent("audio.level", payload);
        sent += static_cast<size_t>(perIteration);
        // The host's count is compared with a running total: at 10,000 events per iteration, the
        // second iteration waits for 20,000.
        if (!link->host->waitForCount(sent, 30s)) return state.SkipWithError("events were lost");
    }
    if (link->host->sawBadFrame()) state.SkipWithError("a frame arrived broken");
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void BM_RequestRoundTripTcp(benchmark::State& state) { requestRoundTrip(state, Link::tcp()); }
void BM_RequestRoundTripPipe(benchmark::State& state) { requestRoundTrip(state, Link::pipes()); }
// The handler answers at once, as the session handlers do on the link queue.
void answerAtOnce(NativeBridgeClient& client) {
    // Passed to Link as its configure step, so it is set before start(). It ignores the method and
    // parameters and replies within the call, which leaves little but the link's own cost in the
    // round trip.
    client.onRequest = [](const std::string&, const Json&, NativeBridgeClient::ReplyFunction reply) {
        reply(BridgeRequestReply::ok(Json{{"state", "idle"}, {"chunkCount", 0}, {"durationMs", 0}}));
    };
}
void BM_HostRequestRoundTripTcp(benchmark::State& state) { hostRequestRoundTrip(state, Link::tcp(answerAtOnce)); }
void BM_HostRequestRoundTripPipe(benchmark::State& state) {
    hostRequestRoundTrip(state, Link::pipes(answerAtOnce));
}
void BM_EventsTcp(benchmark::State& state) { eventsWithoutLoss(state, Link::tcp()); }
void BM_EventsPipe(benchmark::State& state) { eventsWithoutLoss(state, Link::pipes()); }

// One "audio.level" event made into its frame, as the helper does every 64 ms while recording: the payload
// built as a document, copied into its envelope and serialised (the recorder's and the link's share of
// postEvent()), against the payload written as text and the envelope written around it
// (postEventJson()). Both make a fresh message id.
SessionRecorder::LevelPayload levelOf(int64_t i) {
    // The values vary with i so that numbers of differing length get formatted. For i = 500, x is
    // 0.5 and the result is about 0.06, 0.45, false (500 % 3 is 2) and 64 * 501 = 32,064.
    const float x = static_cast<float>(i % 1000) / 1000.0f;
    return {0.01f + 0.1f * x, 0.2f + 0.5f * x, i % 3 == 0, 64 * (i + 1)};
}
void BM_LevelEventAsDocument(benchmark::State& state) {
    const std::string session = "0F6A2C8E-3B1D-4E59-9A7C-5D2E8B1F4A60";
    int64_t i = 0;
    for (auto _ : state) {
        const Json payload = SessionRecorder::levelPayload(session, levelOf(i++));
        const std::optional<Json> handed = payload;  // the recorder's event callback hands a copy on
        // levelOf(i++) has already advanced i, so the first event is stamped with the base plus 1
        // and each later one with 1 more.
        auto frame = BridgeFrame::encode(BridgeEnvelope::event("audio.level", handed, 1'700'000'000'000 + i));
        benchmark::DoNotOptimize(frame);
    }
}
void BM_LevelEventAsText(benchmark::State& state) {
    // The id is quoted and escaped once, outside the loop, while the document variant serialises
    // it again for each event.
    const std::string sessionJson = Json("0F6A2C8E-3B1D-4E59-9A7C-5D2E8B1F4A60").dump();
    std::string text;
    int64_t i = 0;
    for (auto _ : state) {
        // The same string is handed in each time, so its storage can serve again instead of being
        // allocated per event.
        SessionRecorder::writeLevelPayload(text, sessionJson, levelOf(i++));
        auto frame = BridgeEnvelope::eventFrame(BridgeEnvelope::makeMessageId(), "audio.level", text,
                                                1'700'000'000'000 + i);
        benchmark::DoNotOptimize(frame);
    }
}

}  // namespace

// The count is fixed so that the percentiles rest on 5,000 samples. Real time is used because the
// measuring thread mostly sleeps while other threads work, which its own CPU time would not show.
BENCHMARK(BM_RequestRoundTripTcp)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestRoundTripPipe)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostRequestRoundTripTcp)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostRequestRoundTripPipe)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The argument is the burst size, read through state.range(0); the number of bursts is left to the
// library.
BENCHMARK(BM_EventsTcp)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsPipe)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
// Making a frame is work on the calling thread, so the default CPU time fits here.
BENCHMARK(BM_LevelEventAsDocument)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LevelEventAsText)->Unit(benchmark::kNanosecond);
