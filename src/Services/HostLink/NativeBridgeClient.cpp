#include "Services/HostLink/NativeBridgeClient.h"

#include "Platform/Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "Services/HostLink/BridgeEnvelope.h"
#include "Services/HostLink/BridgeFrame.h"
#include "Services/HostLink/BridgeIoThread.h"
#include "Services/HostLink/BridgeStdioReader.h"
#include "Services/HostLink/BridgeStdioWriter.h"
#include "Services/HostLink/BridgeTcpConnection.h"
#include "Services/HelperLog.h"

namespace pill {

// Lets reply functions outlive the client: once the client is gone they do nothing.
struct NativeBridgeClient::Life {
    std::mutex mutex;
    NativeBridgeClient* client = nullptr;
};

struct NativeBridgeClient::ReplyState {
    std::mutex mutex;
    bool replied = false;
    std::weak_ptr<Life> life;
    std::string requestId;
};

static void defaultLogSink(BridgeLogStream stream, std::string_view line) {
    HelperLog::writeLine(stream == BridgeLogStream::standardOutput ? STDOUT_FILENO : STDERR_FILENO, {}, line);
}

uint16_t NativeBridgeClient::clampPort(int port) {
    // Every port in 1...65535 is usable on Linux, so nothing falls back to the default here.
    return static_cast<uint16_t>(std::clamp(port, 1, 65535));
}

NativeBridgeClient::NativeBridgeClient(std::string host, int port, Options options)
    : NativeBridgeClient(NativeBridgeMode{NativeBridgeMode::Kind::tcp, std::move(host), clampPort(port), -1, -1},
                         std::move(options)) {}

NativeBridgeClient::NativeBridgeClient(int stdioInputFd, int stdioOutputFd, Options options)
    : NativeBridgeClient(NativeBridgeMode{NativeBridgeMode::Kind::stdio, {}, 0, stdioInputFd, stdioOutputFd},
                         std::move(options)) {}

NativeBridgeClient::NativeBridgeClient(NativeBridgeMode mode, Options options)
    : mode_(std::move(mode)),
      clock_(options.clock ? *options.clock : Clock::system()),
      logSink_(options.log ? std::move(options.log) : BridgeLogSink(defaultLogSink)),
      onParentLoss_(std::move(options.onParentLoss)),
      life_(std::make_shared<Life>()) {
    lastPongAt_ = clock_.uptimeMs();
    life_->client = this;
    if (mode_.kind == NativeBridgeMode::Kind::tcp) {
        io_ = std::make_unique<BridgeIoThread>();
    } else {
        stdioWriter_ = std::make_unique<BridgeStdioWriter>(mode_.outputFd, [this] {
            if (inputEnded_.load()) tellInputEnd();
        });
    }
    queue_ = std::make_unique<SerialQueue>("bridge.link", clock_);
}

NativeBridgeClient::~NativeBridgeClient() {
    {
        std::lock_guard<std::mutex> g(life_->mutex);
        life_->client = nullptr;
    }
    shutDown();
    // The connection was cancelled above: the io thread runs out of work and ends, and the stdin reader
    // was stopped, so nothing posts to the queue any more.
    if (io_) io_->finish();
    queue_.reset();
}

// MARK: public operations

void NativeBridgeClient::start() {
    queue_->async([this] { startOnQueue(); });
}

void NativeBridgeClient::stop() {
    queue_->async([this] { stopOnQueue(); });
}

void NativeBridgeClient::restart() {
    stop();
    start();
}

void NativeBridgeClient::shutDown() {
    // First free the queue from a write that waits on the host, and from the input it read meanwhile
    // (everything the host sent while the queue waited: megabytes from a host that writes but does not
    // read); then the stop runs at once.
    closing_.store(true);
    if (stdioWriter_) stdioWriter_->abandon();
    queue_->sync([this] { stopOnQueue(); });
}

void NativeBridgeClient::postEvent(const std::string& name, std::optional<nlohmann::json> payload) {
    auto message = BridgeEnvelope::event(name, payload, clock_.epochMs());
    queue_->async([this, message = std::move(message)] { send(message); });
}

void NativeBridgeClient::postEventJson(const std::string& name, std::string_view payloadJson) {
    auto frame = BridgeEnvelope::eventFrame(BridgeEnvelope::makeMessageId(), name, payloadJson, clock_.epochMs());
    if (!frame) return;
    {
        std::lock_guard<std::mutex> guard(waitingTextEventsLock_);
        waitingTextEvents_.push_back(std::move(*frame));
        if (waitingTextEvents_.size() > kMaxWaitingTextEvents) {
            // The link is held up (a write waits on the host): the sending already queued for the oldest
            // takes the newest instead.
            waitingTextEvents_.pop_front();
            return;
        }
    }
    queue_->async([this] { sendWaitingTextEvent(); });
}

void NativeBridgeClient::sendWaitingTextEvent() {
    std::string frame;
    {
        std::lock_guard<std::mutex> guard(waitingTextEventsLock_);
        if (waitingTextEvents_.empty()) return;
        frame = std::move(waitingTextEvents_.front());
        waitingTextEvents_.pop_front();
    }
    sendFrame(std::move(frame));
}

bool NativeBridgeClient::sendEventWithResult(const std::string& name, std::optional<nlohmann::json> payload) {
    auto message = BridgeEnvelope::event(name, payload, clock_.epochMs());
    return queue_->syncValue<bool>([&] { return send(message); });
}

void NativeBridgeClient::sendEvent(const std::string& name, std::optional<nlohmann::json> payload) {
    sendEventWithResult(name, std::move(payload));
}

void NativeBridgeClient::sendEventAsync(const std::string& name, std::optional<nlohmann::json> payload,
                                        std::function<void(bool)> completion) {
    auto message = BridgeEnvelope::event(name, payload, clock_.epochMs());
    queue_->async([this, message = std::move(message), completion = std::move(completion)] {
        const bool sent = send(message);
        if (completion) completion(sent);
    });
}

void NativeBridgeClient::request(const std::string& name, std::optional<nlohmann::json> payload, int64_t timeoutMs,
                                 RequestCompletion completion) {
    std::string id = BridgeEnvelope::makeMessageId();
    auto message = BridgeEnvelope::request(id, name, payload, clock_.epochMs());
    // The time-out counts from this call, however long the link queue takes to get to the request.
    const int64_t deadline = clock_.uptimeMs() + std::max(timeoutMs, kMinRequestTimeoutMs);
    queue_->async([this, id, message = std::move(message), deadline, completion = std::move(completion)]() mutable {
        // The entry exists before the frame leaves, so the response always finds it.
        pendingRequests_[id] = std::move(completion);
        send(message);  // a frame that did not go out simply waits for its time-out
        queue_->asyncAfter(deadline - clock_.uptimeMs(), [this, id] {
            auto it = pendingRequests_.find(id);
            if (it == pendingRequests_.end()) return;
            RequestCompletion waiter = std::move(it->second);
            pendingRequests_.erase(it);
            if (waiter) waiter(std::nullopt);
        });
    });
}

bool NativeBridgeClient::isConnected() const {
    std::lock_guard<std::mutex> g(connectionStateLock_);
    return connectionReady_;
}

bool NativeBridgeClient::drain(int64_t timeoutMs) {
    auto flushed = std::make_shared<Semaphore>(clock_);
    queue_->async([this, flushed] {
        // Standard output is written synchronously on this queue: reaching here means it is out.
        if (mode_.kind == NativeBridgeMode::Kind::tcp && connection_) {
            connection_->whenFlushed([flushed] { flushed->signal(); });
        } else {
            flushed->signal();
        }
    });
    return flushed->wait(timeoutMs);
}

void NativeBridgeClient::receiveForTesting(std::string_view bytes) {
    queue_->sync([&] { appendAndParse(bytes); });
}

// MARK: frames and dispatch (link queue)

bool NativeBridgeClient::send(const nlohmann::json& message) {
    // A way out that is closed is seen before the frame is made: a reply still queued behind a host that
    // stopped reading is not encoded for nothing (up to 16 MiB each) while the link's end waits.
    if (!wayOutOpen()) return false;
    std::optional<std::string> frame = BridgeFrame::encode(message);
    if (!frame) return false;
    return sendFrame(std::move(*frame));
}

bool NativeBridgeClient::wayOutOpen() const {
    return mode_.kind == NativeBridgeMode::Kind::tcp ? connection_ != nullptr : !stdioWriter_->isCut();
}

bool NativeBridgeClient::sendFrame(std::string frame) {
    if (!wayOutOpen()) return false;
    if (mode_.kind == NativeBridgeMode::Kind::tcp) {
        connection_->send(std::move(frame));
        return true;
    }
    if (int error = stdioWriter_->writeAll(frame)) {
        // Given up on the way out: the host stopped reading, and the helper is ending anyway.
        if (error == ECANCELED) return false;
        log(std::string("stdio send error: ") + std::strerror(error));
        terminateProcessOnParentLoss();
        return false;
    }
    return true;
}

bool NativeBridgeClient::appendAndParse(std::string_view bytes) {
    receiveBuffer_.append(bytes);
    while (true) {
        BridgeFrameReader::Result next = receiveBuffer_.next();
        switch (next.status) {
            case BridgeFrameReader::Status::needMore:
                return true;
            case BridgeFrameReader::Status::invalidLength:
                logSink_(BridgeLogStream::standardOutput,
                         "[MacHelper] NativeBridge invalid frame length: " + std::to_string(next.length));
                handleDisconnectAndReconnect();
                return false;
            case BridgeFrameReader::Status::frame:
                handleFrame(next.body);
                break;
        }
    }
}

static const std::string* stringField(const nlohmann::json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

static nlohmann::json payloadObject(const nlohmann::json& message) {
    auto it = message.find("payload");
    if (it != message.end() && it->is_object()) return *it;
    return nlohmann::json::object();
}

void NativeBridgeClient::handleFrame(const std::string& body) {
    // Anything unusable is dropped without a word: the link stays up and the next frame is read. A body
    // that nests too deep is unusable too, and is never built beyond the limit.
    std::optional<nlohmann::json> parsed = BridgeFrame::parseBody(body);
    if (!parsed || !parsed->is_object()) return;
    nlohmann::json& message = *parsed;
    const std::string* kind = stringField(message, "kind");
    if (!kind) return;

    if (*kind == "ping") {
        send(BridgeEnvelope::pong(clock_.epochMs()));
    } else if (*kind == "pong") {
        lastPongAt_ = clock_.uptimeMs();
    } else if (*kind == "event") {
        const std::string* name = stringField(message, "name");
        if (!name) return;
        if (onEvent) onEvent(*name, payloadObject(message));
    } else if (*kind == "request") {
        const std::string* name = stringField(message, "name");
        const std::string* id = stringField(message, "id");
        if (!name || !id) return;
        ReplyFunction reply = makeReplyFunction(*id);
        if (onRequest) {
            onRequest(*name, payloadObject(message), std::move(reply));
        } else {
            reply(BridgeRequestReply::error("REQUEST_UNHANDLED", "No handler for request: " + *name));
        }
    } else if (*kind == "response") {
        const std::string* replyTo = stringField(message, "replyTo");
        if (!replyTo) return;
        auto it = pendingRequests_.find(*replyTo);
        if (it == pendingRequests_.end()) return;  // late, or never ours
        RequestCompletion waiter = std::move(it->second);
        pendingRequests_.erase(it);
        std::optional<nlohmann::json> result;
        auto ok = message.find("ok");
        if (ok != message.end() && ok->is_boolean() && ok->get<bool>()) {
            auto payload = message.find("payload");
            if (payload != message.end()) result = std::move(*payload);
        }
        if (waiter) waiter(std::move(result));
    }
}

NativeBridgeClient::ReplyFunction NativeBridgeClient::makeReplyFunction(const std::string& requestId) {
    auto state = std::make_shared<ReplyState>();
    state->life = life_;
    state->requestId = requestId;
    return [state](const BridgeRequestReply& reply) {
        {
            std::lock_guard<std::mutex> g(state->mutex);
            if (state->replied) return;
            state->replied = true;
        }
        auto life = state->life.lock();
        if (!life) return;
        std::lock_guard<std::mutex> g(life->mutex);
        NativeBridgeClient* client = life->client;
        if (!client) return;
        client->queue_->async([client, id = state->requestId, reply] {
            client->send(BridgeEnvelope::response(id, reply, client->clock_.epochMs()));
        });
    };
}

void NativeBridgeClient::failAllPending() {
    std::map<std::string, RequestCompletion> taken;
    taken.swap(pendingRequests_);
    for (auto& [id, waiter] : taken) {
        if (waiter) waiter(std::nullopt);
    }
}

void NativeBridgeClient::setConnectionReady(bool ready) {
    std::lock_guard<std::mutex> g(connectionStateLock_);
    connectionReady_ = ready;
}

void NativeBridgeClient::log(std::string_view text) {
    std::string line = "[MacHelper] NativeBridge ";
    line.append(text);
    logSink_(BridgeLogStream::standardError, line);
}


// MARK: transports (link queue)

void NativeBridgeClient::startOnQueue() {
    if (isStarted_) return;
    isStarted_ = true;
    connect();
}

void NativeBridgeClient::stopOnQueue() {
    isStarted_ = false;
    setConnectionReady(false);
    reconnectWorkItem_.cancel();
    stopPingTimer();
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    if (isStdioTransport()) detachStdioReadHandler();
    receiveBuffer_.clear();
    failAllPending();
}

void NativeBridgeClient::connect() {
    if (isStdioTransport()) {
        connectStdio();
    } else {
        connectTcp();
    }
}

void NativeBridgeClient::connectTcp() {
    setConnectionReady(false);
    if (connection_) connection_->cancel();
    const uint64_t generation = ++connectionGeneration_;
    // Reports come from the io thread; each is handled on the link queue and only counts when it comes
    // from the current connection.
    connection_ = BridgeTcpConnection::create(
        io_->context(), mode_.host, mode_.port,
        [this, generation](BridgeTcpConnection::State state, const std::string& error) {
            queue_->async([this, generation, state, error] {
                handleConnectionState(generation, static_cast<int>(state), error);
            });
        },
        [this](const std::string& error) { queue_->async([this, error] { log("send error: " + error); }); });
    log("connect -> " + mode_.host + ":" + std::to_string(mode_.port));
    connection_->start();
}

void NativeBridgeClient::handleConnectionState(uint64_t generation, int state, const std::string& error) {
    const bool current = connection_ && generation == connectionGeneration_;
    switch (static_cast<BridgeTcpConnection::State>(state)) {
        case BridgeTcpConnection::State::preparing:
            break;
        case BridgeTcpConnection::State::ready:
            if (!current) return;
            setConnectionReady(true);
            reconnectAttempt_ = 0;
            lastPongAt_ = clock_.uptimeMs();
            startPingTimer();
            startReceiveLoop();
            log("connected");
            break;
        case BridgeTcpConnection::State::failed:
            if (!current) return;
            setConnectionReady(false);
            log("failed: " + error);
            handleDisconnectAndReconnect();
            break;
        case BridgeTcpConnection::State::cancelled:
            // Logged even for a connection that was already dropped or replaced.
            if (current) setConnectionReady(false);
            log("cancelled");
            break;
    }
}

void NativeBridgeClient::startReceiveLoop() {
    if (!connection_) return;
    const uint64_t generation = connectionGeneration_;
    connection_->receive([this, generation](std::string bytes, bool endOfStream, std::optional<std::string> error) {
        queue_->async([this, generation, bytes = std::move(bytes), endOfStream, error = std::move(error)] {
            handleReceive(generation, bytes, endOfStream, error);
        });
    });
}

void NativeBridgeClient::handleReceive(uint64_t generation, const std::string& bytes, bool endOfStream,
                                       const std::optional<std::string>& error) {
    if (!connection_ || generation != connectionGeneration_ || closing_.load()) return;
    if (error) {
        log("receive error: " + *error);
        handleDisconnectAndReconnect();
        return;
    }
    if (!bytes.empty() && !appendAndParse(bytes)) return;
    if (endOfStream) {
        log("disconnected by peer");
        handleDisconnectAndReconnect();
        return;
    }
    if (connection_ && generation == connectionGeneration_) startReceiveLoop();
}

void NativeBridgeClient::startPingTimer() {
    if (isStdioTransport()) return;
    stopPingTimer();
    lastPingTickAt_ = clock_.uptimeMs();
    pingTimer_ = queue_->scheduleRepeating(kPingIntervalMs, kPingIntervalMs, 0, [this] { pingTick(); });
}

void NativeBridgeClient::stopPingTimer() { pingTimer_.cancel(); }

void NativeBridgeClient::pingTick() {
    send(BridgeEnvelope::ping(clock_.epochMs()));
    // Measured on the monotonic clock: a wall-clock step neither forces nor delays a reconnect.
    const int64_t now = clock_.uptimeMs();
    // A tick this late finds that the helper did not run in between (stopped, frozen around a suspend, a
    // paused machine): no ping went out, so no pong could come. The host gets its time to answer this one.
    const bool late = now - lastPingTickAt_ > 2 * kPingIntervalMs;
    lastPingTickAt_ = now;
    if (late) {
        lastPongAt_ = now;
        return;
    }
    if (now - lastPongAt_ > kPongTimeoutMs) {
        log("pong timeout");
        handleDisconnectAndReconnect();
    }
}

void NativeBridgeClient::handleDisconnectAndReconnect() {
    if (isStdioTransport()) {
        terminateProcessOnParentLoss();
        return;
    }
    setConnectionReady(false);
    stopPingTimer();
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    // The next connection frames from its own first byte.
    receiveBuffer_.clear();
    failAllPending();
    if (!isStarted_) return;
    const int64_t delayMs = std::min<int64_t>(int64_t{250} << std::min(reconnectAttempt_, 6), 5000);
    ++reconnectAttempt_;
    reconnectWorkItem_ = queue_->scheduleOnce(delayMs, [this] { connect(); });
    log("reconnect in " + std::to_string(delayMs) + "ms");
}

void NativeBridgeClient::connectStdio() {
    log("connect -> stdio");
    setConnectionReady(true);
    reconnectAttempt_ = 0;
    lastPongAt_ = clock_.uptimeMs();
    attachStdioReadHandler();
    log("connected (stdio)");
}

void NativeBridgeClient::attachStdioReadHandler() {
    detachStdioReadHandler();
    const uint64_t generation = ++stdioGeneration_;
    stdioReader_ = std::make_unique<BridgeStdioReader>(
        mode_.inputFd,
        [this, generation](std::string bytes) {
            queue_->async([this, generation, bytes = std::move(bytes)] { handleStdioBytes(generation, bytes); });
        },
        [this, generation] { handleStdioEndOnReader(generation); });
}

void NativeBridgeClient::detachStdioReadHandler() {
    if (!stdioReader_) return;
    stdioReader_->stop();
    stdioReader_.reset();
    ++stdioGeneration_;  // chunks the old reader already queued are ignored
}

void NativeBridgeClient::handleStdioBytes(uint64_t generation, const std::string& bytes) {
    if (!stdioReader_ || generation != stdioGeneration_ || closing_.load()) return;
    appendAndParse(bytes);
}

void NativeBridgeClient::handleStdioEndOnReader(uint64_t generation) {
    // Normally the end is told on the link queue, after every frame read before it. A queue that waits
    // inside a write to a host that has stopped reading would never get there, and only the termination
    // that the owner starts gives that write up: then the end is told at once, from here, or by the
    // write itself when it starts waiting after this (whichever side sees the other's flag).
    inputEnded_.store(true);
    queue_->async([this, generation] { handleStdioEnd(generation); });
    if (stdioWriter_->isStalled()) tellInputEnd();
}

void NativeBridgeClient::handleStdioEnd(uint64_t generation) {
    if (!stdioReader_ || generation != stdioGeneration_) return;
    detachStdioReadHandler();
    tellInputEnd();
    terminateProcessOnParentLoss();
}

void NativeBridgeClient::tellInputEnd() {
    if (inputEndTold_.exchange(true)) return;
    // The end is asked for first (the owner carries it out on its own loop): it must not wait on how the
    // line fares with a reader of the log that may have stopped reading too.
    reportParentLoss();
    log("stdio EOF; parent has gone away");
}

void NativeBridgeClient::terminateProcessOnParentLoss() {
    setConnectionReady(false);
    // Nothing more is read from a parent that has gone: bytes after a broken frame are not frames.
    detachStdioReadHandler();
    receiveBuffer_.clear();
    failAllPending();
    reportParentLoss();
}

void NativeBridgeClient::reportParentLoss() {
    if (parentLossReported_.exchange(true)) return;
    if (onParentLoss_) onParentLoss_();
}

}  // namespace pill
