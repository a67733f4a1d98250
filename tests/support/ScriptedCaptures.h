#pragma once
// Scripted audio devices for the session recorder: microphones and system-audio captures whose start
// outcome, probe answer and buffers a test decides, plus the two permissions and the mode memory.
//
// Thread-safe: the recorder calls the factory and the captures on its queue and on the shared concurrent
// queue while the test thread scripts them and delivers buffers (which call the recorder's handlers
// synchronously on the test thread, as a capture thread would).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Services/Audio/AudioCaptureError.h"
#include "Services/Audio/AudioCaptures.h"
#include "Services/Recording/RecorderAccess.h"

namespace pill::test {

// What one microphone capture will do.
struct MicScript {
    std::exception_ptr startError;  // thrown by start(): an AudioCaptureError or a platform error
    MicrophoneProbe probe{MicrophoneProbe::Kind::signal, 1};
    bool voiceProcessing = true;  // reported when started in vp mode
    int64_t deliveryDelayMs = 0;  // reported while voice processing is on
    // While voice processing is on, what is delivered comes out this many samples later (a processor's
    // hold, starting as silence), and releaseHeld() hands on the held samples that were delivered.
    size_t heldSamples = 0;
    // Runs at the end of start(), once the capture runs, before start() returns (on the caller's thread):
    // a start whose last steps take time, the test moving its clock there and delivering what comes
    // meanwhile.
    std::function<void()> duringStart;
    // The source is muted at the audio server (sourceMuted(); setSourceMuted() changes it).
    bool sourceMuted = false;
    // Thrown by the factory's makeMicrophone(), which then makes none: a capture that cannot be set up, as
    // when the system refuses its thread.
    std::exception_ptr makeError = nullptr;
};

class ScriptedMicrophone final : public MicrophoneCapturing {
public:
    ScriptedMicrophone(MicrophoneMode mode, MicScript script, std::string device);

    void start(const std::optional<std::string>& deviceLabel, double timeoutSeconds, PCMHandler onPCM) override;
    MicrophoneProbe waitForSignal(double timeoutSeconds, uint64_t zeroBufferLimit) override;
    void stop() override;
    std::string diagnostics() const override;
    MicrophoneMode mode() const override { return mode_; }
    bool voiceProcessing() const override;
    int64_t deliveryDelayMs() const override;
    std::string deviceKey() const override { return device_; }
    void setOnCaptureLost(CaptureLostHandler handler) override;
    void releaseHeld(int64_t timeoutMs) override;
    int releasesOfHeld() const;
    bool sourceMuted(int64_t timeoutMs) override;
    void setSourceMuted(bool muted);
    // How often the recorder asked whether the source is muted.
    int muteQueries() const;

    // Calls the PCM handler with these samples as little-endian bytes, unless stopped or not started.
    void deliver(std::span<const int16_t> samples);
    void deliverBytes(std::span<const uint8_t> bytes);
    // A buffer that was already on its way when the capture was stopped: delivered whatever the state.
    void deliverLate(std::span<const int16_t> samples);
    void loseCapture(const std::string& error);
    bool started() const;
    bool stopped() const;
    int buffersDelivered() const;

private:
    mutable std::mutex mutex_;
    MicrophoneMode mode_;
    MicScript script_;
    std::string device_;
    PCMHandler onPCM_;
    CaptureLostHandler onLost_;
    bool started_ = false;
    bool stopped_ = false;
    int delivered_ = 0;
    std::deque<int16_t> held_;
    size_t heldSinceRelease_ = 0;  // of held_'s samples, how many were delivered (the rest is its silence)
    int releases_ = 0;
    int muteQueries_ = 0;
};

// What one system-audio capture will do.
struct SystemScript {
    std::exception_ptr startError;
    bool holdStart = false;  // start() blocks until release() is called
    // Runs first in start(), on the thread that starts it (the shared concurrent queue): a start held up by
    // a server that does not answer, the test moving its clock there.
    std::function<void()> duringStart = nullptr;
    std::exception_ptr makeError = nullptr;  // thrown by the factory's makeSystemAudio(), as MicScript's
};

class ScriptedSystemAudio final : public SystemAudioCapturing {
public:
    explicit ScriptedSystemAudio(SystemScript script);

    void start(PCMHandler onPCM, std::function<void()> onReconfigure, OutputLookUp lookUp) override;
    void stop() override;
    std::string diagnostics() const override;

    // How start() was asked to find the output, failed or not; nothing before it was called.
    std::optional<OutputLookUp> lookUp() const;
    void deliver(std::span<const int16_t> samples);
    // A buffer that was already on its way when the capture was stopped: delivered whatever the state.
    void deliverLate(std::span<const int16_t> samples);
    void reconfigure();
    // Lets a held start() go on.
    void release();
    bool waitingInStart() const;
    bool started() const;
    bool stopped() const;
    // Waits (real time, bounded) until stop() was called; for stops queued on the concurrent queue.
    bool waitStopped(int timeoutMs = 2000) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    SystemScript script_;
    PCMHandler onPCM_;
    std::function<void()> onReconfigure_;
    std::optional<OutputLookUp> lookUp_;
    bool inStart_ = false;
    bool released_ = false;
    bool started_ = false;
    bool stopped_ = false;
};

class ScriptedCaptureFactory final : public AudioCaptureFactory, public RecorderAccess {
public:
    // Scripts for the next microphones, in order; a microphone without a script starts and has signal.
    void scriptMicrophones(std::vector<MicScript> scripts);
    void scriptSystemAudio(std::vector<SystemScript> scripts);

    std::shared_ptr<MicrophoneCapturing> makeMicrophone(MicrophoneMode mode) override;
    std::string resolvedDeviceName(const std::optional<std::string>& label) override;
    std::string audioServerIdentity() override;
    RecorderPermission microphonePermission() override;
    void requestMicrophoneAccess(std::function<void(bool)> answer) override;
    bool systemAudioSupported() override;
    RecorderPermission systemAudioPermission() override;
    void requestSystemAudioPermissionIfUndecided() override;
    std::shared_ptr<SystemAudioCapturing> makeSystemAudio() override;

    // Settings the test changes.
    void setMicrophonePermission(RecorderPermission p);
    // How a microphone-access request is answered: nothing means never.
    void setMicrophoneAccessAnswer(std::optional<bool> answer);
    void setSystemAudioSupported(bool supported);
    // systemAudioSupported() waits until releaseSystemAudioSupport(), as on a server that does not answer.
    void holdSystemAudioSupport();
    void releaseSystemAudioSupport();
    // Waits (real time, bounded) until `count` questions whether system audio is supported were asked.
    bool waitSystemAudioSupportChecks(int count, int timeoutMs = 2000) const;
    void setSystemAudioPermission(RecorderPermission p);
    // resolvedDeviceName() and audioServerIdentity() wait until releaseLookUps(), as on a server that
    // accepts and never answers.
    void holdLookUps();
    void releaseLookUps();
    // Waits (real time, bounded) until a look-up is held.
    bool waitLookUpHeld(int timeoutMs = 2000) const;

    // What the recorder did.
    std::vector<std::shared_ptr<ScriptedMicrophone>> microphones() const;
    std::shared_ptr<ScriptedMicrophone> lastMicrophone() const;
    std::vector<std::shared_ptr<ScriptedSystemAudio>> systemCaptures() const;
    std::shared_ptr<ScriptedSystemAudio> lastSystemAudio() const;
    std::vector<MicrophoneMode> modesMade() const;
    int systemPermissionRequests() const;
    // How often systemAudioSupported() was asked, answered or not.
    int systemAudioSupportChecks() const;

    static constexpr const char* kDeviceName = "Scripted Mic";
    static constexpr const char* kAudioServer = "scripted 1.0";

private:
    mutable std::mutex mutex_;
    std::deque<MicScript> micScripts_;
    std::deque<SystemScript> systemScripts_;
    std::vector<std::shared_ptr<ScriptedMicrophone>> microphones_;
    std::vector<std::shared_ptr<ScriptedSystemAudio>> systemCaptures_;
    RecorderPermission micPermission_ = RecorderPermission::granted;
    std::optional<bool> micAccessAnswer_ = true;
    bool systemSupported_ = true;
    RecorderPermission systemPermission_ = RecorderPermission::granted;
    int systemPermissionRequests_ = 0;
    bool supportChecksHeld_ = false;
    int supportChecks_ = 0;
    mutable std::condition_variable lookUpCv_;
    bool lookUpsHeld_ = false;
    int lookUpsWaiting_ = 0;
    void awaitLookUp();
};

}  // namespace pill::test
