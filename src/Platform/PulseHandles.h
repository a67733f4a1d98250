#pragma once
// Move-only owners for the PulseAudio client handles, so that every pa_* object is freed exactly once.
//
// Each owner frees its handle in the destructor; move-assignment frees the old handle first. A
// PulseStreamHandle disconnects before it unreferences, a PulseContextHandle likewise; both must be reset
// with the main loop locked (or stopped). No thread contract beyond that of the handles themselves.
#include <utility>

#include <pulse/pulseaudio.h>
#include <pulse/thread-mainloop.h>

namespace pill {

template <typename T, void (*Free)(T*)>
class PulseHandle {
public:
    PulseHandle() = default;
    explicit PulseHandle(T* handle) : handle_(handle) {}
    ~PulseHandle() { reset(); }
    PulseHandle(PulseHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    PulseHandle& operator=(PulseHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    PulseHandle(const PulseHandle&) = delete;
    PulseHandle& operator=(const PulseHandle&) = delete;

    void reset(T* handle = nullptr) {
        if (handle_) Free(handle_);
        handle_ = handle;
    }
    T* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    T* handle_ = nullptr;
};

namespace pulse_detail {
inline void freeMainLoop(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}
inline void freeContext(pa_context* context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}
inline void freeStream(pa_stream* stream) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
}
}  // namespace pulse_detail

using PulseMainLoopHandle = PulseHandle<pa_threaded_mainloop, pulse_detail::freeMainLoop>;
using PulseContextHandle = PulseHandle<pa_context, pulse_detail::freeContext>;
using PulseStreamHandle = PulseHandle<pa_stream, pulse_detail::freeStream>;
using PulseOperationHandle = PulseHandle<pa_operation, pa_operation_unref>;

}  // namespace pill
