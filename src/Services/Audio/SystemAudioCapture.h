#pragma once
// What the computer plays (the other side of a call) as 16 kHz mono signed 16-bit PCM buffers: a record
// stream named "Pendrik System Audio" on the monitor of the default output (sink), downmixed to mono.
//
// It watches the output configuration and reports the first change once: the default output changed,
// the default output's sample format changed, or the stream ended (its output vanished). A change of the
// default input does not count.
//
// Thread contract: start and stop are called on the recorder's capture-control queue, never at the same
// time; diagnostics from any thread. The PCM callback runs on the audio server connection's thread with no
// allocation, lock or log line (counters are atomics); the reconfiguration handler runs on the capture's
// own serial queue, at most once. `textMutex_` guards the three texts and the handler flag.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Clock.h"
#include "Platform/PulseConnection.h"
#include "Platform/PulseRecordStream.h"
#include "Platform/SerialQueue.h"
#include "Services/Audio/AudioCaptureError.h"
#include "Services/Audio/AudioCaptures.h"
#include "Services/Audio/PCMConverter.h"

namespace pill {

class SystemAudioCapture final : public SystemAudioCapturing {
public:
    static constexpr const char* streamName = "Pendrik System Audio";

    explicit SystemAudioCapture(Clock& clock = Clock::system(), const std::string& queueLabelPrefix = "plovin-pill");
    ~SystemAudioCapture() override;

    // Throws AudioCaptureError: coreAudio(step, PA error code) when the server cannot be reached, names no
    // default output (within DefaultOutput::waitMs of the clock for OutputLookUp::awaitNext, else at
    // once), or refuses the stream; noInputFormat when its format cannot be converted.
    void start(PCMHandler onPCM, std::function<void()> onReconfigure, OutputLookUp lookUp) override;
    void stop() override;
    std::string diagnostics() const override;

    uint64_t delivered() const { return delivered_.load(); }
    // The monitor source recorded (the server's name); empty before a start.
    std::string monitorSourceName() const;
    // For tests: runs in start(), on its thread, once the stream records and before the capture listens
    // for changes, so that a test can change the output in that gap. Set before start().
    void setBeforeListening(std::function<void()> hook) { beforeListening_ = std::move(hook); }

private:
    void startTap(OutputLookUp lookUp);
    // On the capture's queue: reports a reconfiguration when the default output, its format or the
    // stream is no longer what the capture started with.
    void checkOutput();
    void requestReconfigure();
    void onSamples(const float* samples, size_t frames);

    Clock& clock_;
    mutable std::mutex textMutex_;
    std::string clockDevice_ = "none";
    std::string playbackDevice_ = "none";
    std::string tapFormat_ = "none";
    std::string monitorSource_;
    bool reconfigureRequested_ = false;
    bool listening_ = false;

    std::atomic<uint64_t> callbacks_{0};
    std::atomic<uint64_t> droppedShortInput_{0};
    std::atomic<uint64_t> droppedConversion_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> lastInputBuffers_{0};

    // Set up by start, torn down by stop (capture-control queue).
    PCMHandler onPCM_;
    std::function<void()> onReconfigure_;
    std::function<void()> beforeListening_;
    std::shared_ptr<PulseConnection> connection_;
    PulseConnection::HandlerId eventHandler_ = 0;
    PulseConnection::HandlerId disconnectHandler_ = 0;
    std::unique_ptr<PulseRecordStream> stream_;
    std::unique_ptr<PCMConverter> converter_;
    std::string sinkName_;
    uint32_t sinkIndex_ = 0;
    uint32_t sinkRate_ = 0;
    uint8_t sinkChannels_ = 0;

    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace pill
