#pragma once
// One connection to a PulseAudio-protocol server (PulseAudio itself or PipeWire's pulse server): a context
// on its own threaded main loop, the server/source/sink queries the capture objects need, and the
// server's change events.
//
// The capture objects share one connection (shared()): every record stream of the process is then served
// by one loop thread, which wakes once for whatever fragments are ready instead of once per stream, and the
// server keeps one client. Each user adds and removes its own event and disconnect handlers.
//
// Thread contract: every public method may be called from any thread except the main-loop thread (they
// lock the loop and wait, bounded, for the server's answer). The event and disconnect handlers run on
// the main-loop thread, must not call back into this connection's blocking methods and must return
// quickly (hop to a queue). Destroy record streams before their connection; the destructor stops the loop
// thread, after which no handler runs again.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/PulseHandles.h"

namespace pill {

// An error from the audio server or the client library. code() is the PA_ERR_* value (0 for a
// time-out); what() is "{step}: {the library's description}".
class PulseError : public std::runtime_error {
public:
    PulseError(std::string step, int code);
    PulseError(std::string step, std::string description);
    int code() const { return code_; }
    const std::string& step() const { return step_; }
    // The server refused this client (PA_ERR_ACCESS).
    bool accessDenied() const;

private:
    std::string step_;
    int code_ = 0;
};

struct PulseServerInfo {
    std::string serverName;     // "pulseaudio", or "PulseAudio (on PipeWire 1.0.5)"
    std::string serverVersion;  // "16.1"
    std::string defaultSinkName;
    std::string defaultSourceName;
};

struct PulseDeviceInfo {
    uint32_t index = 0;
    std::string name;         // the server's device name ("alsa_input...")
    std::string description;  // the name people see ("USB Mic")
    uint32_t rate = 0;
    uint8_t channels = 0;
    std::string channelMap;   // pa_channel_map_snprint form, to ask a stream for the device's own layout
    // Sources: index of the sink this source monitors, or nothing for a real input.
    std::optional<uint32_t> monitorOfSink;
    // Sinks: the name of their monitor source.
    std::string monitorSourceName;
    // Sources: some stream is recording from it now (not idle, not suspended).
    bool running = false;
    // Muted at the server: what it records or plays is silence.
    bool muted = false;
};

// A record stream of some client (a source output), with the properties its client and stream carry.
struct PulseSourceOutputInfo {
    uint32_t index = 0;
    // The client that owns it; nothing for the server's own streams (loopbacks, filters).
    std::optional<uint32_t> client;
    uint32_t source = 0;
    bool corked = false;
    uint32_t rate = 0;  // the stream's sample rate
    std::map<std::string, std::string> properties;
};

enum class PulseFacility { server, sink, source, sourceOutput, other };
enum class PulseEventKind { added, changed, removed };
struct PulseEvent {
    PulseFacility facility = PulseFacility::other;
    PulseEventKind kind = PulseEventKind::changed;
    uint32_t index = 0;
};

class PulseConnection {
public:
    // Connects to the server the environment names (PULSE_SERVER, else the user's default), never spawning
    // one. Throws PulseError: accessDenied() when the server refuses the client.
    static std::shared_ptr<PulseConnection> connect(const std::string& clientName, int64_t timeoutMs = 5000);
    // The connection of `clientName` that other users of this process hold, while it is connected; else a
    // new one (connect()), which the next caller shares. Throws like connect().
    static std::shared_ptr<PulseConnection> shared(const std::string& clientName, int64_t timeoutMs = 5000);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    PulseServerInfo serverInfo();
    std::vector<PulseDeviceInfo> sources();
    std::optional<PulseDeviceInfo> source(const std::string& name);
    std::optional<PulseDeviceInfo> sink(const std::string& name);
    // Every client's record stream, in the server's order.
    std::vector<PulseSourceOutputInfo> sourceOutputs();

    using HandlerId = uint64_t;
    // Subscribes to server, sink, source and record-stream events; `handler` runs on the loop thread until
    // unsubscribe() returns. Throws PulseError (and keeps no handler) when the server refuses.
    HandlerId subscribe(std::function<void(const PulseEvent&)> handler);
    void unsubscribe(HandlerId id);
    // `handler` is called once, on the loop thread, when the connection to the server breaks (at once, on
    // the caller's thread, when it is broken already), unless removed before.
    HandlerId addOnDisconnected(std::function<void(const PulseError&)> handler);
    void removeOnDisconnected(HandlerId id);
    // Removes a user's handlers (0: none) from `connection`, if any, and drops its reference.
    static void release(std::shared_ptr<PulseConnection>& connection, HandlerId& eventHandler,
                        HandlerId& disconnectHandler);
    bool connected() const;

    // For the record streams of this layer.
    pa_context* context() const { return context_.get(); }
    pa_threaded_mainloop* mainLoop() const { return loop_.get(); }
    int64_t timeoutMs() const { return timeoutMs_; }

    // Runs `issue` with the loop locked; it starts one operation whose callback calls `finish()`. Waits,
    // bounded, for that. Throws PulseError when the operation cannot start, the connection breaks or the
    // time-out passes.
    void runOperation(const char* step, const std::function<pa_operation*(std::function<void()> finish)>& issue);

private:
    PulseConnection(int64_t timeoutMs);
    static void onContextState(pa_context* context, void* userdata);
    static void onSubscribe(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata);

    int64_t timeoutMs_;
    PulseMainLoopHandle loop_;
    PulseContextHandle context_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
    bool wasReady_ = false;
    // The handlers run with `handlerMutex_` held, so that a removal waits for a call in progress; they are
    // never called with `mutex_` held.
    std::mutex handlerMutex_;
    HandlerId nextHandler_ = 1;
    std::map<HandlerId, std::function<void(const PulseEvent&)>> eventHandlers_;
    std::map<HandlerId, std::function<void(const PulseError&)>> disconnectHandlers_;
    bool subscribed_ = false;  // handlerMutex_
};

// Holds the main-loop lock for a scope (not on the loop thread).
class PulseLoopLock {
public:
    explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
    PulseLoopLock(const PulseLoopLock&) = delete;
    PulseLoopLock& operator=(const PulseLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace pill
