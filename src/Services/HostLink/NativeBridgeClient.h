#pragma once
// The helper's one channel to its host: length-prefixed JSON messages over a TCP connection that the
// helper opens (kept alive with pings, re-opened with a bounded back-off) or over the descriptors the
// process was started with (their end, a failed write or an invalid frame ends the helper through the
// owner's parent-loss callback).
//
// Thread contract: every field lives on the link queue, a SerialQueue on the injected clock that runs
// frame parsing, dispatch, the pending-request table, every timer and every write to the transport.
// The public methods may be called from any thread, except that sendEventWithResult()/sendEvent() and
// the destructor block on the link queue and must never be called from it (nor from onEvent/onRequest).
// onEvent and onRequest are set before start() and are called on the link queue, one message at a time,
// in arrival order. isConnected() is the only state read from other threads (under its own lock).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Clock.h"
#include "Platform/SerialQueue.h"
#include "Services/HostLink/BridgeFrameReader.h"
#include "Services/HostLink/BridgeRequestReply.h"

namespace pill {

class BridgeIoThread;
class BridgeStdioReader;
class BridgeStdioWriter;
class BridgeTcpConnection;

// The transport, fixed at creation.
struct NativeBridgeMode {
    enum class Kind { tcp, stdio };
    Kind kind = Kind::tcp;
    std::string host;     // tcp
    uint16_t port = 0;    // tcp
    int inputFd = -1;     // stdio; never closed by the link
    int outputFd = -1;    // stdio; never closed by the link
};

enum class BridgeLogStream { standardError, standardOutput };
// Receives each whole log line without its line end.
using BridgeLogSink = std::function<void(BridgeLogStream stream, std::string_view line)>;

struct NativeBridgeOptions {
    Clock* clock = nullptr;  // Clock::system() when null
    // Where the link's lines go; by default one write per line to standard error or output.
    BridgeLogSink log;
    // Standard input/output only: the parent has gone (end of input, failed write, invalid frame).
    // Called once, on the link queue, or for an end of input while a write waits on a host that has
    // stopped reading, on the input's reader thread. It must ask for normal termination and return
    // without waiting for it or for the link.
    std::function<void()> onParentLoss;
};

class NativeBridgeClient {
public:
    using EventHandler = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    // One-shot: the first call sends the response, later calls are ignored. Callable from any thread.
    using ReplyFunction = std::function<void(const BridgeRequestReply& reply)>;
    using RequestHandler =
        std::function<void(const std::string& name, const nlohmann::json& payload, ReplyFunction reply)>;
    // Called once on the link queue with the response's payload, or nothing (failure, time-out, drop).
    using RequestCompletion = std::function<void(std::optional<nlohmann::json> payload)>;

    using Options = NativeBridgeOptions;

    static constexpr int64_t kPingIntervalMs = 5000;
    static constexpr int64_t kPongTimeoutMs = 15000;
    static constexpr int64_t kMinRequestTimeoutMs = 100;
    static constexpr uint16_t kDefaultPort = 50505;

    NativeBridgeClient(std::string host, int port, Options options = {});
    NativeBridgeClient(int stdioInputFd, int stdioOutputFd, Options options = {});
    // shutDown(), then joins the link's threads.
    ~NativeBridgeClient();
    NativeBridgeClient(const NativeBridgeClient&) = delete;
    NativeBridgeClient& operator=(const NativeBridgeClient&) = delete;

    EventHandler onEvent;
    RequestHandler onRequest;

    void start();
    void stop();
    // stop() then start(), queued in that order.
    void restart();
    // The way out: stop() and wait for it, without ever waiting on the host. A write to standard output
    // that waits for a host that has stopped reading is given up (and no later one waits); a TCP peer
    // that has stopped reading never blocks the queue in the first place. When it returns no handler
    // runs any more. Never call it from the link queue; the link is not started again after it.
    void shutDown();

    // Builds the event now ("id" and "ts" of the call) and queues its sending; the outcome is not reported.
    void postEvent(const std::string& name, std::optional<nlohmann::json> payload = std::nullopt);
    // The same for a payload already written as compact JSON (BridgeEnvelope::eventFrame()): the frame is
    // made as text on the calling thread and the link queue only writes it. For events sent many times a
    // second, whose payload the caller can write directly, and each of which a newer one replaces (level
    // readings): at most kMaxWaitingTextEvents of them wait for the link, the oldest dropped first, so a
    // host that stops reading the standard output without going away does not make them pile up.
    void postEventJson(const std::string& name, std::string_view payloadJson);
    static constexpr std::size_t kMaxWaitingTextEvents = 6;
    // Sends on the link queue and waits for it: true when the frame was handed to the transport.
    bool sendEventWithResult(const std::string& name, std::optional<nlohmann::json> payload = std::nullopt);
    void sendEvent(const std::string& name, std::optional<nlohmann::json> payload = std::nullopt);
    // Queues the sending without waiting; `completion` runs on the link queue with what
    // sendEventWithResult() would have returned. Safe from any thread but the link queue's callbacks'.
    void sendEventAsync(const std::string& name, std::optional<nlohmann::json> payload,
                        std::function<void(bool)> completion);
    // The helper's own request. `completion` gets the response's "payload" when it carries "ok" true,
    // otherwise nothing; after max(timeoutMs, 100) ms, or at a drop or stop, it gets nothing.
    void request(const std::string& name, std::optional<nlohmann::json> payload, int64_t timeoutMs,
                 RequestCompletion completion);

    // Waits, at most `timeoutMs` on the link's clock, until everything sent so far has been handed to the
    // transport and written. Never call it from the link queue. True when everything went out.
    bool drain(int64_t timeoutMs);

    bool isConnected() const;
    bool isStdioTransport() const { return mode_.kind == NativeBridgeMode::Kind::stdio; }
    const NativeBridgeMode& mode() const { return mode_; }

    // Feeds bytes on the link queue as if the transport had read them, and waits. For the fuzz target
    // and tests of the frame path without a transport.
    void receiveForTesting(std::string_view bytes);

    // Ports outside 1...65535 are clamped into it.
    static uint16_t clampPort(int port);

private:
    struct Life;
    struct ReplyState;

    NativeBridgeClient(NativeBridgeMode mode, Options options);

    // All on the link queue.
    bool send(const nlohmann::json& message);
    bool sendFrame(std::string frame);
    // Sends the oldest waiting postEventJson() frame, if one is left (link queue).
    void sendWaitingTextEvent();
    bool wayOutOpen() const;  // a TCP connection, or a standard output not cut
    bool appendAndParse(std::string_view bytes);  // false when an invalid length dropped the link
    void handleFrame(const std::string& body);
    ReplyFunction makeReplyFunction(const std::string& requestId);
    void failAllPending();
    void setConnectionReady(bool ready);
    void startOnQueue();
    void stopOnQueue();
    void connect();
    void connectTcp();
    void connectStdio();
    void handleConnectionState(uint64_t generation, int state, const std::string& error);
    void startReceiveLoop();
    void handleReceive(uint64_t generation, const std::string& bytes, bool endOfStream,
                       const std::optional<std::string>& error);
    void startPingTimer();
    void stopPingTimer();
    void pingTick();
    void handleDisconnectAndReconnect();
    void attachStdioReadHandler();
    void detachStdioReadHandler();
    void handleStdioBytes(uint64_t generation, const std::string& bytes);
    void handleStdioEndOnReader(uint64_t generation);  // the input's reader thread
    void handleStdioEnd(uint64_t generation);
    void tellInputEnd();  // any thread: reports the loss and logs the end of input, once
    void terminateProcessOnParentLoss();
    void reportParentLoss();  // any thread; the owner hears of the loss once
    void log(std::string_view text);

    const NativeBridgeMode mode_;
    Clock& clock_;
    BridgeLogSink logSink_;
    std::function<void()> onParentLoss_;

    // Link-queue state.
    std::shared_ptr<BridgeTcpConnection> connection_;
    uint64_t connectionGeneration_ = 0;
    int reconnectAttempt_ = 0;
    QueueTimer reconnectWorkItem_;
    BridgeFrameReader receiveBuffer_;
    int64_t lastPongAt_ = 0;  // uptime: a wall-clock step must not force or delay a reconnect
    int64_t lastPingTickAt_ = 0;  // uptime of the ping timer's previous tick, or of its start
    QueueTimer pingTimer_;
    std::map<std::string, RequestCompletion> pendingRequests_;
    bool isStarted_ = false;
    // Set when the link ends for good: input still queued is dropped unread (any thread).
    std::atomic<bool> closing_{false};
    std::unique_ptr<BridgeStdioReader> stdioReader_;
    std::unique_ptr<BridgeStdioWriter> stdioWriter_;  // stdio only; abandon() from any thread
    uint64_t stdioGeneration_ = 0;
    // Any thread: the input's reader, the writer's stall and the link queue meet on these.
    std::atomic<bool> inputEnded_{false};
    std::atomic<bool> inputEndTold_{false};
    std::atomic<bool> parentLossReported_{false};

    // postEventJson() frames not yet written; one queued sendWaitingTextEvent() for each (any thread).
    std::mutex waitingTextEventsLock_;
    std::deque<std::string> waitingTextEvents_;

    mutable std::mutex connectionStateLock_;
    bool connectionReady_ = false;

    std::shared_ptr<Life> life_;
    std::unique_ptr<BridgeIoThread> io_;  // TCP only
    std::unique_ptr<SerialQueue> queue_;  // destroyed first, by the destructor
};

}  // namespace pill
