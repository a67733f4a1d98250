#pragma once
// What the session recorder needs of the audio devices, as one small seam: a factory for microphone and
// system-audio captures plus the two permissions. The production factory adapts the PulseAudio captures;
// tests hand the recorder scripted captures and drive them from their own threads.
//
// Thread contract: the recorder calls every method from its own serial queue, except that a system-audio
// capture's start() and stop() run on the shared concurrent queue. The PCM handlers and onCaptureLost are
// called on the capture's own thread; they must only copy and hop (the recorder's handlers do).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pill {

// An error of a capture start, reduced to what the recorder tells apart; text() is the error's own text.
class RecorderCaptureError : public std::runtime_error {
public:
    enum class Kind { permissionDenied, unresponsive, other };
    RecorderCaptureError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

enum class RecorderMicMode { voiceProcessing, raw };
inline const char* rawValue(RecorderMicMode m) { return m == RecorderMicMode::voiceProcessing ? "vp" : "raw"; }

// The outcome of waiting for a microphone's first real signal.
struct RecorderProbe {
    enum class Kind { signal, noBuffers, zeros };
    Kind kind = Kind::noBuffers;
    int buffers = 0;  // buffers that arrived (zeros)
};

using PCMHandler = std::function<void(const uint8_t* bytes, size_t size)>;

class RecorderMicrophone {
public:
    virtual ~RecorderMicrophone() = default;
    // Starts capturing and blocks at most timeoutMs; throws RecorderCaptureError.
    virtual void start(const std::optional<std::string>& deviceLabel, int64_t timeoutMs, PCMHandler onPCM) = 0;
    virtual RecorderProbe waitForSignal(int64_t timeoutMs, int zeroBufferLimit) = 0;
    // Returns at once; no callback of this capture runs after the capture has stopped.
    virtual void stop() = 0;
    virtual std::string diagnostics() const = 0;
    virtual RecorderMicMode mode() const = 0;
    virtual bool voiceProcessing() const = 0;
    virtual std::string deviceKey() const = 0;
    // Called with the error's text when the capture cannot recover by itself; empty handler clears it.
    virtual void setOnCaptureLost(std::function<void(const std::string& error)> handler) = 0;
};

class RecorderSystemAudio {
public:
    virtual ~RecorderSystemAudio() = default;
    // Throws RecorderCaptureError; onReconfigure is called at most once.
    virtual void start(PCMHandler onPCM, std::function<void()> onReconfigure) = 0;
    virtual void stop() = 0;
    virtual std::string diagnostics() const = 0;
};

enum class RecorderPermission { granted, denied, undecided };

class RecorderCaptureFactory {
public:
    virtual ~RecorderCaptureFactory() = default;
    virtual std::shared_ptr<RecorderMicrophone> makeMicrophone(RecorderMicMode mode) = 0;
    // The device name a label selects, else the default input's name, else "default".
    virtual std::string resolvedDeviceName(const std::optional<std::string>& label) = 0;
    virtual RecorderPermission microphonePermission() = 0;
    // Asks for microphone access; the answer comes later on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;

    // Whether a system-audio capture can exist on this machine at all.
    virtual bool systemAudioSupported() = 0;
    virtual RecorderPermission systemAudioPermission() = 0;
    virtual void requestSystemAudioPermissionIfUndecided() = 0;
    virtual std::shared_ptr<RecorderSystemAudio> makeSystemAudio() = 0;

    // The memory of which microphone mode works on which device (keys as deviceKey() gives them).
    virtual std::optional<RecorderMicMode> rememberedMode(const std::string& device) = 0;
    virtual void rememberMode(RecorderMicMode mode, const std::string& device) = 0;
    virtual bool voiceProcessingFailed(const std::string& device) = 0;
    virtual void rememberVoiceProcessingFailed(const std::string& device) = 0;
};

}  // namespace pill
