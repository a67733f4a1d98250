#pragma once
// A record stream on one source of a PulseConnection: 32-bit float samples at the rate asked for (the
// server resamples), in the source's own channel layout or the one asked for.
//
// The stream is never moved by the server (PA_STREAM_DONT_MOVE): when its source vanishes the stream ends
// and onEnded reports it, so a microphone recording never silently becomes another source's. The
// fragment size is asked for with PA_STREAM_ADJUST_LATENCY.
//
// Thread contract: construct, start() and stop() from any thread but the connection's loop thread (one at
// a time). onSamples, onHole and onEnded run on the loop thread: onSamples must not allocate, lock or log;
// onEnded is called at most once; onSuspended on every change. After stop() or destruction returns, no callback runs again. Counters
// are atomics, readable from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/PulseConnection.h"

namespace pill {

struct PulseRecordOptions {
    std::string streamName;  // what the server lists, e.g. "Pendrik System Audio"
    std::string device;      // the source's server name; never empty (no server-chosen default)
    uint32_t rate = 16000;
    uint8_t channels = 1;
    std::string channelMap;  // pa_channel_map_snprint form; empty for the server's default for `channels`
    uint32_t fragmentMs = 20;  // 0: the server's default (no latency asked for)
};

class PulseRecordStream {
public:
    // Samples are interleaved floats, `frames` frames of `channels` each.
    using SamplesHandler = std::function<void(const float* samples, size_t frames)>;
    using HoleHandler = std::function<void(size_t bytes)>;
    // Why the stream ended: the server killed it (source gone), it failed, or it was moved anyway.
    using EndedHandler = std::function<void(const std::string& reason)>;

    PulseRecordStream(std::shared_ptr<PulseConnection> connection, PulseRecordOptions options);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // The server suspended (true) or resumed (false) the stream's source; the stream stays connected.
    using SuspendedHandler = std::function<void(bool suspended)>;

    // Set before start().
    void setHandlers(SamplesHandler onSamples, HoleHandler onHole, EndedHandler onEnded,
                     SuspendedHandler onSuspended = nullptr);

    // Connects and waits, bounded by the connection's time-out, until the stream records. Throws PulseError.
    void start();
    // Disconnects; harmless when not started or already stopped.
    void stop();

    bool running() const { return running_.load(); }
    const PulseRecordOptions& options() const { return options_; }
    // The fragment the server granted, in bytes (0 before start).
    uint32_t grantedFragmentBytes() const { return grantedFragment_.load(); }
    uint64_t holes() const { return holes_.load(); }
    uint64_t peekErrors() const { return peekErrors_.load(); }

private:
    static void onRead(pa_stream* stream, size_t bytes, void* userdata);
    static void onState(pa_stream* stream, void* userdata);
    static void onMoved(pa_stream* stream, void* userdata);
    static void onSuspendedChange(pa_stream* stream, void* userdata);
    void end(const std::string& reason);

    std::shared_ptr<PulseConnection> connection_;
    PulseRecordOptions options_;
    PulseStreamHandle stream_;
    size_t frameBytes_;
    SamplesHandler onSamples_;
    HoleHandler onHole_;
    EndedHandler onEnded_;
    SuspendedHandler onSuspended_;
    bool ended_ = false;  // loop thread only (and under the loop lock)
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> grantedFragment_{0};
    std::atomic<uint64_t> holes_{0};
    std::atomic<uint64_t> peekErrors_{0};
};

}  // namespace pill
