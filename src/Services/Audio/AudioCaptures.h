#pragma once
// What the session recorder sees of its captures: a microphone capture, a system-audio capture and the
// factory that makes them. The real ones record from the audio server (MicrophoneCapture,
// SystemAudioCapture, made by PulseCaptureFactory); tests give the recorder scripted ones.
//
// Buffers are 16 kHz mono signed 16-bit little-endian PCM bytes, valid only during the call (copy them);
// they arrive on a capture thread, never the caller's.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Services/Audio/MicrophoneMode.h"

namespace pill {

using PCMHandler = std::function<void(std::span<const uint8_t> pcm)>;
// The capture could not be restarted after its device changed or vanished; `error` says why.
using CaptureLostHandler = std::function<void(const std::exception& error)>;

// The outcome of waiting for a microphone's first signal.
struct MicrophoneProbe {
    enum class Kind { signal, noBuffers, zeros };
    Kind kind = Kind::noBuffers;
    uint64_t buffers = 0;  // for zeros: the buffers that arrived
    bool operator==(const MicrophoneProbe&) const = default;
};

class MicrophoneCapturing {
public:
    virtual ~MicrophoneCapturing() = default;
    virtual MicrophoneMode mode() const = 0;
    // Starts recording from the device a label selects (none: the default input) and blocks until the
    // start finished or `timeoutSeconds` passed. Throws AudioCaptureError, or a platform error
    // (std::exception with the platform's description).
    virtual void start(const std::optional<std::string>& deviceLabel, double timeoutSeconds, PCMHandler onPCM) = 0;
    // Returns at once; final. Harmless twice.
    virtual void stop() = 0;
    virtual MicrophoneProbe waitForSignal(double timeoutSeconds, uint64_t zeroBufferLimit) = 0;
    virtual std::string diagnostics() const = 0;
    // The device part of the mode-memory key: the name of the device in use.
    virtual std::string deviceKey() const = 0;
    // Voice processing was switched on at the last start.
    virtual bool voiceProcessing() const = 0;
    // How much earlier than its delivery a buffer's audio was captured, beyond the buffer's own length:
    // the voice processor's delay when it is on, else 0.
    virtual int64_t deliveryDelayMs() const = 0;
    // Hands on, before it returns, the audio the capture has taken but still holds back (the voice
    // processor's hold), and starts holding afresh: what it delivers next begins with that much silence.
    // For the end of what is recorded (a stop, a pause, a rebuild), the moment the system audio takes the
    // recording over from a microphone that fell silent, and the start of it again after a pause, when what
    // was held belongs to the pause. Waits for the capture at most `timeoutMs`; does nothing for
    // a capture that holds nothing back.
    virtual void releaseHeld(int64_t timeoutMs) = 0;
    // Set after a successful start, cleared (nullptr) before a stop. Called on the capture's queue.
    virtual void setOnCaptureLost(CaptureLostHandler handler) = 0;
    // Whether the source the capture records from is muted at the audio server (a laptop's mic-mute key
    // mutes it), which then hands over exact zeros. Asks the server, waiting at most `timeoutMs`; false
    // when that cannot tell (not started, no answer in time).
    virtual bool sourceMuted(int64_t timeoutMs) = 0;
};

// How a system-audio start finds the output it records.
enum class OutputLookUp {
    // Fails at once when the server names no output that exists.
    once,
    // For the restart that follows the loss or change of the capture's output: the server may not have
    // named the next one yet (PipeWire's session manager does so a few milliseconds after the old output's
    // streams ended), so the start gives it a short while. Only there: with no output at all, every start
    // would wait that long on whoever started it.
    awaitNext,
};

class SystemAudioCapturing {
public:
    virtual ~SystemAudioCapturing() = default;
    // Starts recording what the computer plays, from the output found as `lookUp` says. `onReconfigure`
    // is called at most once, on the capture's queue, when the output device or its format changed.
    // Throws AudioCaptureError; a failed start leaves nothing behind.
    virtual void start(PCMHandler onPCM, std::function<void()> onReconfigure, OutputLookUp lookUp) = 0;
    // Removes everything; harmless on a capture that never or partly started, and twice.
    virtual void stop() = 0;
    virtual std::string diagnostics() const = 0;
};

class AudioCaptureFactory {
public:
    virtual ~AudioCaptureFactory() = default;
    virtual std::shared_ptr<MicrophoneCapturing> makeMicrophone(MicrophoneMode mode) = 0;
    virtual std::shared_ptr<SystemAudioCapturing> makeSystemAudio() = 0;
    // The name of the device a label selects, else the default input's name, else "default".
    virtual std::string resolvedDeviceName(const std::optional<std::string>& label) = 0;
    // "{server name} {server version}" for the mode memory's device keys; "unknown" without a server.
    virtual std::string audioServerIdentity() = 0;
    // Whether system audio can be recorded (a server with a default output's monitor is reachable).
    virtual bool systemAudioSupported() = 0;
};

}  // namespace pill
