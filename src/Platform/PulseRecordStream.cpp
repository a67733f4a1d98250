/*
 * Opens one PulseAudio record stream and passes its float samples to the caller's handlers.
 * start() creates and connects the stream under the loop lock, then polls until it is ready, fails
 * or times out. From then on the library calls the static callbacks on the loop thread, with the
 * object itself as user data. Failure, termination and a move all meet in end(), which reports the
 * first of them. The plain ended_ flag and the stream handle are shared between threads under the
 * loop lock.
 */
#include "Platform/PulseRecordStream.h"

#include <chrono>
#include <thread>

#include "Platform/Clock.h"

namespace pill {

// One frame is a float per channel, so stereo gives 8 bytes; onRead() divides by this. It reads
// the member options_, which must stay declared before frameBytes_.
PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, PulseRecordOptions options)
    : connection_(std::move(connection)),
      options_(std::move(options)),
      frameBytes_(sizeof(float) * options_.channels) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

// Assigns without the loop lock, so it must not overlap with callbacks that read these handlers.
void PulseRecordStream::setHandlers(SamplesHandler onSamples, HoleHandler onHole, EndedHandler onEnded,
                                    SuspendedHandler onSuspended) {
    onSamples_ = std::move(onSamples);
    onHole_ = std::move(onHole);
    onEnded_ = std::move(onEnded);
    onSuspended_ = std::move(onSuspended);
}

void PulseRecordStream::start() {
    if (options_.channels == 0 || options_.channels > PA_CHANNELS_MAX) {
        throw PulseError("create record stream", PA_ERR_INVALID);
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, options_.rate, options_.channels};
    pa_channel_map map;
    bool haveMap = false;
    // A map that doesn't parse or has another channel count is dropped for the default layout: a
    // stereo map with channels = 1 falls through to the next branch.
    if (!options_.channelMap.empty() && pa_channel_map_parse(&map, options_.channelMap.c_str()) &&
        map.channels == options_.channels) {
        haveMap = true;
    } else if (pa_channel_map_init_extend(&map, options_.channels, PA_CHANNEL_MAP_DEFAULT)) {
        haveMap = true;
    }
    {
        PulseLoopLock lock(connection_->mainLoop());
        stream_.reset(pa_stream_new(connection_->context(), options_.streamName.c_str(), &spec, haveMap ? &map : nullptr));
        if (!stream_) throw PulseError("create record stream", pa_context_errno(connection_->context()));
        // Registered before connecting and under the lock, so no state change can slip by unseen.
        pa_stream_set_read_callback(stream_.get(), &PulseRecordStream::onRead, this);
        pa_stream_set_state_callback(stream_.get(), &PulseRecordStream::onState, this);
        pa_stream_set_moved_callback(stream_.get(), &PulseRecordStream::onMoved, this);
        pa_stream_set_suspended_callback(stream_.get(), &PulseRecordStream::onSuspendedChange, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        // For example 20 ms of mono at 16000 Hz is 320 frames of 4 bytes, so 1280 bytes.
        attr.fragsize = options_.fragmentMs == 0
                            ? static_cast<uint32_t>(-1)
                            : static_cast<uint32_t>(pa_usec_to_bytes(uint64_t(options_.fragmentMs) * 1000, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(
            (options_.fragmentMs == 0 ? 0 : PA_STREAM_ADJUST_LATENCY) | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_.get(), options_.device.c_str(), &attr, flags) < 0) {
            // Read before reset(), whose library calls could replace the error code.
            const int code = pa_context_errno(connection_->context());
            stream_.reset();
            throw PulseError("connect record stream", code);
        }
    }
    // Wait for READY (or failure); state changes are seen by polling under the loop lock, woken by a short
    // timed wait, because the state callback must not block on our waiter.
    Clock& clock = Clock::system();
    const int64_t deadline = clock.uptimeMs() + connection_->timeoutMs();
    // The lock is released between polls, since the loop thread needs it to bring the stream to
    // READY.
    for (;;) {
        pa_stream_state_t state;
        int code = 0;
        {
            PulseLoopLock lock(connection_->mainLoop());
            state = pa_stream_get_state(stream_.get());
            if (state == PA_STREAM_READY) {
                if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_.get())) {
                    grantedFragment_.store(granted->fragsize);
                }
                // Until this is set, end() stays silent and a failure surfaces as the exception
                // below. Samples don't wait for it: onSamples may run before start() returns.
                running_.store(true);
                return;
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                code = pa_context_errno(connection_->context());
                ended_ = true;
                stream_.reset();
            }
        }
        if (!PA_STREAM_IS_GOOD(state)) throw PulseError("connect record stream", code ? code : PA_ERR_UNKNOWN);
        if (clock.uptimeMs() >= deadline) {
            PulseLoopLock lock(connection_->mainLoop());
            ended_ = true;
            stream_.reset();
            throw PulseError("connect record stream", PA_ERR_TIMEOUT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Taking the lock waits out a running callback, and freeing the stream clears its callbacks before
// disconnecting, so a deliberate stop never reaches onEnded.
void PulseRecordStream::stop() {
    if (!connection_) return;
    PulseLoopLock lock(connection_->mainLoop());
    ended_ = true;
    stream_.reset();
    running_.store(false);
}

// The one read routine: peek; size 0 means nothing; null data with a size is a hole (count it, drop it);
// always drop what was peeked.
void PulseRecordStream::onRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            self->peekErrors_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (bytes == 0) return;
        if (self->ended_) {
            // Ended (moved despite DONT_MOVE): nothing more is delivered.
        } else if (!data) {
            self->holes_.fetch_add(1, std::memory_order_relaxed);
            if (self->onHole_) self->onHole_(bytes);
        } else if (self->onSamples_) {
            // The samples are only valid until the drop below, so the handler must copy what it
            // keeps.
            self->onSamples_(static_cast<const float*>(data), bytes / self->frameBytes_);
        }
        // Also reached after the end and for holes; without it the next peek would return the same
        // fragment again.
        pa_stream_drop(stream);
    }
}

void PulseRecordStream::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED) {
        self->end(std::string("record stream failed: ") + pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    } else if (state == PA_STREAM_TERMINATED) {
        self->end("record stream terminated");
    }
}

void PulseRecordStream::onMoved(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const char* device = pa_stream_get_device_name(stream);
    self->end(std::string("record stream moved to ") + (device ? device : "another source"));
}

void PulseRecordStream::onSuspendedChange(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    if (self->ended_ || !self->onSuspended_) return;
    // A negative error result counts as not suspended.
    self->onSuspended_(pa_stream_is_suspended(stream) == 1);
}

// The flags change before the handler runs, so it already sees running() as false and a later
// failure after a move is ignored. The stream itself is kept until stop().
void PulseRecordStream::end(const std::string& reason) {
    if (ended_ || !running_.load()) return;
    ended_ = true;
    running_.store(false);
    if (onEnded_) onEnded_(reason);
}

}  // namespace pill
