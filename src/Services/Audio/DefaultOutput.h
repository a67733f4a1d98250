#pragma once
// The output (sink) the computer plays to, as the server names it: a sink that exists, with its monitor,
// the source that carries what it plays. The system-audio capture records that monitor and the voice
// processor takes it as its echo reference.
//
// When an output goes away, PulseAudio names the next default before it ends the streams on the old one;
// PipeWire leaves that to its session manager, a separate process, which does it a few milliseconds
// later. Until then the server names no default, or the sink that is gone. `wait` gives the server a
// short while to name one that exists, so that a capture restarted on the loss of its output finds the
// next one, as it would on PulseAudio.
//
// Thread contract: any thread but the connection's loop thread (the queries block, bounded).
#include <cstdint>
#include <optional>

#include "Platform/Clock.h"
#include "Platform/PulseConnection.h"

namespace pill {

struct DefaultOutput {
    // Well inside what the recorder waits for a system-audio start (4 s), and far longer than the
    // session manager takes.
    static constexpr int64_t waitMs = 750;
    // How often a wait asks again when no event told it of a change.
    static constexpr int64_t pollMs = 50;

    PulseDeviceInfo sink;
    PulseDeviceInfo monitor;

    // The default output as the server names it now; nothing when it names none, or a sink that does not
    // exist or has no monitor. Throws PulseError when the server does not answer.
    static std::optional<DefaultOutput> find(PulseConnection& connection);
    // The default output, waiting up to `waitMs` of `clock` for the server to name one, woken by its sink
    // and server events and by short polls; a `waitMs` of 0 asks once. Throws PulseError: "read default
    // output device" or "read output device monitor" (PA_ERR_NOENTITY) when none came in time, or the
    // server's error.
    static DefaultOutput wait(PulseConnection& connection, Clock& clock, int64_t waitMs = DefaultOutput::waitMs);
};

}  // namespace pill
