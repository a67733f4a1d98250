#pragma once
// The microphone as 16 kHz mono signed 16-bit PCM buffers for the session recorder, recorded from the
// audio server (PulseAudio or PipeWire's pulse server).
//
// One record stream on the chosen source, asking the server for 32-bit floats at 16 kHz in the source's
// own channel layout. Raw mode converts that stream (the loudest channel of a multi-channel microphone,
// chosen once by LoudestChannelPicker); voice-processing mode also records the default output's monitor
// (what the computer plays) and runs the microphone through the WebRTC audio-processing module with that
// monitor as the echo reference and automatic gain control on. The stream is never moved by the server:
// a vanished or moved device is a configuration change, and when the device cannot be recorded again
// onCaptureLost reports it. A capture whose label chose no device records the default input and follows
// it: a new default input stops the stream and restarts it there (a monitor is never taken as a
// microphone); a capture of a chosen device keeps that device.
//
// Thread contract: start, stop, waitForSignal, sourceMuted, diagnostics and deviceKey are called from the
// recorder's queue (start, waitForSignal and sourceMuted block it, each bounded). Start, stop, configuration
// changes, restarts and the server queries of sourceMuted run on the capture's own serial queue. Buffers
// are converted and delivered on the audio server connection's thread with no allocation, lock or log line
// (preallocated buffers, atomic counters); one-time log lines from there (the channel choice) are written
// by a short timer on the capture queue, which runs only until then. `counterMutex_` guards the texts and
// `abandoned`; it is never held while calling out.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/PulseConnection.h"
#include "Platform/PulseRecordStream.h"
#include "Platform/SerialQueue.h"
#include "Services/Audio/AudioCaptureError.h"
#include "Services/Audio/AudioCaptures.h"
#include "Services/Audio/LoudestChannelPicker.h"
#include "Services/Audio/PCMConverter.h"
#include "Services/Audio/SignalCounter.h"

namespace pill {

class VoiceProcessor;

class MicrophoneCapture final : public MicrophoneCapturing {
public:
    using Mode = MicrophoneMode;
    // The fragment every capture stream asks the server for: the microphone, the voice processor's echo
    // reference and the system audio (SystemAudioCapture). Every fragment wakes the audio server and our
    // connection's thread: with all the streams in 200 ms fragments the server takes about 40% less CPU
    // than with 100 ms ones, and 100 ms half of what 40 ms take (bench_AudioFragment, bench_LiveRecording);
    // one stream in finer fragments than the others sets the server's pace for all of them. The echo
    // cancellers (EchoCanceller, VoiceProcessor) line their streams up by the buffers' arrival times, so
    // they do not mind the size.
    static constexpr uint32_t fragmentMs = 200;
    // However large the fragment, the capture counts and checks the microphone's audio 100 ms at a time
    // (about the buffer a microphone tap hands over elsewhere, 4096 frames at 48 kHz), the buffer that the
    // probe's zero-buffer limit and the peak window are made for. What the server delivers at once is
    // handed on at once, so that it reaches the recorder with one arrival time.
    static constexpr size_t bufferFrames = 1600;
    static constexpr int peakBuffers = 50;
    static constexpr int maxTapReinstalls = 3;
    static constexpr int64_t reinstallDelayMs = 600;
    // Buffers are converted and processed in blocks of at most this many frames (1 s).
    static constexpr size_t maxBlockFrames = 16000;

    explicit MicrophoneCapture(Mode mode, Clock& clock = Clock::system(),
                               const std::string& queueLabelPrefix = "plovin-pill");
    // Waits for the capture's queue (a start still running there takes up to the server's time-out).
    ~MicrophoneCapture() override;
    // A capture whose last reference can be dropped on any thread without waiting: it is stopped on its
    // own queue after whatever step runs there, then deleted on the shared concurrent queue (so `clock`
    // must outlive what the caller holds; the system clock does).
    static std::shared_ptr<MicrophoneCapture> make(Mode mode, Clock& clock = Clock::system(),
                                                   const std::string& queueLabelPrefix = "plovin-pill");

    Mode mode() const override { return mode_; }
    void start(const std::optional<std::string>& deviceLabel, double timeoutSeconds, PCMHandler onPCM) override;
    void stop() override;
    MicrophoneProbe waitForSignal(double timeoutSeconds, uint64_t zeroBufferLimit) override;
    std::string diagnostics() const override;
    std::string deviceKey() const override;
    bool voiceProcessing() const override { return voiceProcessing_.load(); }
    int64_t deliveryDelayMs() const override { return deliveryDelayMs_.load(); }
    void setOnCaptureLost(CaptureLostHandler handler) override;
    void releaseHeld(int64_t timeoutMs) override;
    // Asks the server about the source the stream records (the stream's device), on the capture's queue.
    bool sourceMuted(int64_t timeoutMs) override;

    // The name of the device a label selects, else the default input's name, else "default".
    static std::string resolvedDeviceName(const std::optional<std::string>& label);
    // "{server name} {server version}" of the reachable audio server, or "unknown".
    static std::string audioServerIdentity();

    // For tests and the health line.
    uint64_t buffersDelivered() const { return counter_.buffers(); }
    uint64_t configurationChanges() const { return configurationChanges_.load(); }
    uint64_t tapReinstalls() const { return tapReinstalls_.load(); }
    // The source the stream records (the server's name), empty before a start.
    std::string recordingSourceName() const;

private:
    struct Engine;

    void startStep(const std::optional<std::string>& deviceLabel, PCMHandler onPCM);
    // Adds this capture's event and disconnect handlers to `connection_`.
    void watchConnection();
    void stopStep();
    void releaseHeldStep();
    bool setUpVoiceProcessing(std::string* failure);
    void startReference();
    // Records the echo reference from the output that is the default now.
    void followDefaultOutput();
    // The server's default input unless it is a monitor or missing.
    std::optional<PulseDeviceInfo> defaultInput();
    void installTapAndStart();
    void removeTap();
    void removeReference();
    // Drops the connection and this capture's handlers on it (the connection is shared).
    void releaseConnection();
    void recordEngineState();
    void handleConfigurationChange(bool engineStopped, const std::string& why);
    void checkSilenceAfterChange(uint64_t mark);
    void restartEngine(const std::string& reason);
    // True when it wrote the channel choice.
    bool flushPendingLogs();

    // Capture thread.
    void onSamples(const float* samples, size_t frames);
    void countBuffer(const AudioBufferView& view, std::span<const int16_t> converted);

    const Mode mode_;
    Clock& clock_;
    std::string label_;

    mutable std::mutex counterMutex_;
    std::string deviceName_ = "default";
    bool lastRunning_ = false;
    std::string lastFormat_ = "unknown";
    bool abandoned_ = false;
    std::string sourceName_;
    CaptureLostHandler onCaptureLost_;

    std::atomic<bool> voiceProcessing_{false};
    std::atomic<int64_t> deliveryDelayMs_{0};
    SignalCounter counter_;
    std::atomic<uint64_t> configurationChanges_{0};
    std::atomic<uint64_t> tapReinstalls_{0};
    std::atomic<uint32_t> peakChannels_{0};
    std::array<std::atomic<float>, PCMConverter::maxChannels> channelPeaks_{};

    // The channel choice, written once on the capture thread and logged from the queue.
    LoudestChannelPicker::Choice pendingChoice_;
    std::atomic<bool> choicePending_{false};

    // Capture queue only (the capture thread reads the converter, picker and processor while a stream
    // runs; they are replaced only while no stream runs).
    bool stopped_ = false;
    bool lost_ = false;  // a restart failed and onCaptureLost was called
    PCMHandler onPCM_;
    std::shared_ptr<PulseConnection> connection_;
    PulseConnection::HandlerId eventHandler_ = 0;
    PulseConnection::HandlerId disconnectHandler_ = 0;
    PulseDeviceInfo device_;
    std::string defaultSource_;  // the server's default input when last looked at
    std::string referenceSink_;  // the output whose monitor the echo reference records
    bool followsDefault_ = false;  // no device was chosen by label: the capture records the default input
    std::unique_ptr<PulseRecordStream> stream_;
    std::unique_ptr<PulseRecordStream> referenceStream_;
    // Counts the streams made, so that a report of an end tells whether it is about the current one.
    uint64_t streamGeneration_ = 0;
    uint64_t referenceGeneration_ = 0;
    std::unique_ptr<PCMConverter> converter_;
    std::unique_ptr<LoudestChannelPicker> picker_;
    std::unique_ptr<VoiceProcessor> processor_;
    std::vector<int16_t> processed_;  // the processor's output for one buffer
    std::vector<int16_t> held_;       // what the processor's hold lets out at once (releaseHeld)
    std::vector<int16_t> delivery_;   // what one delivery hands on (maxBlockFrames)
    QueueTimer housekeeping_;
    QueueTimer reinstallTimer_;

    // Last: destroyed first, so no queued step outlives the members it uses.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace pill
