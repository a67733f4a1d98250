/*
 * Records the monitor of the default output and watches whether that output is still the right
 * one. start() opens the stream first and listens for changes second. Samples go on the
 * connection's thread through the converter to the PCM handler, while change notices are moved to
 * the capture's own queue, where the current output is compared with the one remembered at the
 * start. A difference is only reported; restarting is left to the owner.
 */
#include "Services/Audio/SystemAudioCapture.h"

#include <algorithm>

#include "Services/Audio/DefaultOutput.h"
#include "Services/Audio/MicrophoneCapture.h"
#include "Services/HelperLog.h"

namespace pill {

namespace {

std::string summary(const PulseDeviceInfo& device) {
    if (device.description.empty()) return "id " + std::to_string(device.index);
    return device.description + " (id " + std::to_string(device.index) + ")";
}

AudioCaptureError platformError(const std::string& step, const PulseError& e) {
    // Code 0 means success in PulseAudio, so an error without a code is passed on as
    // PA_ERR_UNKNOWN.
    return AudioCaptureError::coreAudio(step, e.code() ? e.code() : PA_ERR_UNKNOWN);
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(Clock& clock, const std::string& queueLabelPrefix)
    : clock_(clock), queue_(std::make_unique<SerialQueue>(queueLabelPrefix + ".system-audio")) {}

SystemAudioCapture::~SystemAudioCapture() {
    // This comes before the queue is destroyed, because the stream and connection handlers post to
    // queue_ until stop() has removed them.
    stop();
    queue_.reset();
}

std::string SystemAudioCapture::monitorSourceName() const {
    std::lock_guard<std::mutex> g(textMutex_);
    return monitorSource_;
}

void SystemAudioCapture::start(PCMHandler onPCM, std::function<void()> onReconfigure, OutputLookUp lookUp) {
    // Both handlers are stored before the stream starts, since samples can arrive on the
    // connection's thread before startTap() returns.
    onPCM_ = std::move(onPCM);
    onReconfigure_ = std::move(onReconfigure);
    try {
        startTap(lookUp);
    } catch (...) {
        stop();
        throw;
    }
    if (beforeListening_) beforeListening_();
    // Listen for reconfiguration: the default output, its format, our stream's end.
    {
        std::lock_guard<std::mutex> g(textMutex_);
        // Set only after startTap() has filled the stream and sink fields, which checkOutput()
        // reads without a lock, and before the handlers are registered, so that an early notice is
        // not ignored.
        listening_ = true;
    }
    disconnectHandler_ =
        connection_->addOnDisconnected([this](const PulseError&) { queue_->async([this] { requestReconfigure(); }); });
    try {
        eventHandler_ = connection_->subscribe([this](const PulseEvent& event) {
            // An event only prompts a comparison, so it need not say what changed. Server events
            // cover a new default output; sink events matter only for the sink being recorded.
            if (event.facility == PulseFacility::server ||
                (event.facility == PulseFacility::sink && event.index == sinkIndex_)) {
                queue_->async([this] { checkOutput(); });
            }
        });
    } catch (const PulseError&) {
        // A refused listener is skipped; the stream's end still reports a lost output.
    }
    // What changed between the look-up of the output and the listener, no event tells: the stream's end
    // came before anyone listened, and a new default before the server had anyone to tell.
    queue_->async([this] { checkOutput(); });
}

void SystemAudioCapture::checkOutput() {
    {
        std::lock_guard<std::mutex> g(textMutex_);
        if (!listening_ || reconfigureRequested_) return;
    }
    std::shared_ptr<PulseConnection> connection = connection_;
    if (!connection) return;
    try {
        // The stream's state is looked at first, and the server is asked only while it still runs.
        // A sink going from 48000 to 44100 Hz counts as a change; an event that leaves name, rate
        // and channels alone, such as a volume change, does not.
        bool changed = !stream_ || !stream_->running();
        if (!changed) changed = connection->serverInfo().defaultSinkName != sinkName_;
        if (!changed) {
            auto sink = connection->sink(sinkName_);
            changed = !sink || sink->rate != sinkRate_ || sink->channels != sinkChannels_;
        }
        if (changed) requestReconfigure();
    } catch (const PulseError&) {
        // If the server cannot answer, the output cannot be confirmed, so this counts as a change.
        requestReconfigure();
    }
}

void SystemAudioCapture::startTap(OutputLookUp lookUp) {
    try {
        connection_ = PulseConnection::shared("plovin-pill");
    } catch (const PulseError& e) {
        throw platformError("connect to audio server", e);
    }
    std::optional<DefaultOutput> output;
    try {
        // A restart on the loss of the output may come before the server has named the next one. Any
        // other start fails at once: whoever started it waits for it.
        const int64_t waitMs = lookUp == OutputLookUp::awaitNext ? DefaultOutput::waitMs : 0;
        output = DefaultOutput::wait(*connection_, clock_, waitMs);
    } catch (const PulseError& e) {
        throw platformError(e.step(), e);
    }
    const PulseDeviceInfo& sink = output->sink;
    const PulseDeviceInfo& monitor = output->monitor;
    sinkName_ = sink.name;
    sinkIndex_ = sink.index;
    // The sink's own rate and channel count serve for the comparison in checkOutput(); the stream
    // itself is requested at the converter's rate.
    sinkRate_ = sink.rate;
    sinkChannels_ = sink.channels;

    const uint32_t channels = std::min<uint32_t>(monitor.channels, PCMConverter::maxChannels);
    converter_ = PCMConverter::create(PCMConverter::outputRate, channels, false);
    if (!converter_) throw AudioCaptureError::noInputFormat();
    {
        std::lock_guard<std::mutex> g(textMutex_);
        clockDevice_ = summary(sink);
        playbackDevice_ = summary(sink);
        tapFormat_ = std::to_string(sink.rate) + "Hz(tap " + std::to_string(monitor.rate) + "Hz)/" +
                     std::to_string(monitor.channels) + "ch interleaved=true";
        monitorSource_ = monitor.name;
    }

    PulseRecordOptions options;
    options.streamName = streamName;
    options.device = monitor.name;
    options.rate = PCMConverter::outputRate;
    options.channels = static_cast<uint8_t>(channels);
    // The monitor's map fits only its own channel count. A 40-channel monitor is recorded with 32
    // channels, so its map is left out.
    options.channelMap = channels == monitor.channels ? monitor.channelMap : std::string();
    options.fragmentMs = MicrophoneCapture::fragmentMs;
    auto stream = std::make_unique<PulseRecordStream>(connection_, options);
    stream->setHandlers([this](const float* samples, size_t frames) { onSamples(samples, frames); },
                        [this](size_t) { droppedShortInput_.fetch_add(1, std::memory_order_relaxed); },
                        [this](const std::string&) { queue_->async([this] { requestReconfigure(); }); });
    try {
        stream->start();
    } catch (const PulseError& e) {
        throw platformError("start monitor stream", e);
    }
    // Kept only once it has started: after a refused start stream_ stays empty, and the stop() in
    // start() logs no stopped tap.
    stream_ = std::move(stream);
    HelperLog::write("audio: system tap started " + diagnostics());
}

void SystemAudioCapture::requestReconfigure() {
    {
        std::lock_guard<std::mutex> g(textMutex_);
        if (!listening_ || reconfigureRequested_) return;
        // The flag is not cleared again, so one capture object reports at most one
        // reconfiguration, even across a second start(). The handler is called after the lock is
        // released, because diagnostics() and stop() take the same mutex.
        reconfigureRequested_ = true;
    }
    if (onReconfigure_) onReconfigure_();
}

// Connection thread: no allocation, lock or log line.
void SystemAudioCapture::onSamples(const float* samples, size_t frames) {
    const uint32_t channels = converter_->channelCount();
    const size_t chunk = converter_->maxFrames();
    // Splits a delivery to fit the converter: with room for 16000 frames, 40000 arrive as 16000,
    // 16000 and 8000. The callbacks counter thus counts chunks, not deliveries.
    for (size_t offset = 0; offset < frames; offset += chunk) {
        callbacks_.fetch_add(1, std::memory_order_relaxed);
        lastInputBuffers_.store(1, std::memory_order_relaxed);
        AudioBufferView view{samples + offset * channels, std::min(chunk, frames - offset), channels,
                             PCMConverter::outputRate};
        auto bytes = converter_->convert(view);
        if (!bytes) {
            droppedConversion_.fetch_add(1, std::memory_order_relaxed);
            // A refused chunk leaves a gap in the output; the chunks after it are still tried.
            continue;
        }
        delivered_.fetch_add(1, std::memory_order_relaxed);
        // The bytes are a view of the converter's buffer, overwritten by the next chunk, so the
        // handler must use or copy them before it returns.
        if (onPCM_) onPCM_(*bytes);
    }
}

// When called on the capture's own queue, as from inside the reconfiguration handler, the wait is
// skipped, because the queue would be waiting for itself.
void SystemAudioCapture::stop() {
    {
        std::lock_guard<std::mutex> g(textMutex_);
        listening_ = false;
    }
    // Events already queued see listening_ false and do nothing; wait for any running one to finish.
    if (queue_ && !queue_->isCurrent()) queue_->sync([] {});
    const bool hadStream = stream_ != nullptr;
    if (stream_) stream_->stop();
    stream_.reset();
    // The connection is shared: no handler of this capture may outlive its use of it.
    PulseConnection::release(connection_, eventHandler_, disconnectHandler_);
    // The destructor's stop() after an earlier one finds no stream and logs nothing. The counters
    // are not reset, so the line shows totals over the object's life.
    if (hadStream) HelperLog::write("audio: system tap stopped " + diagnostics());
}

std::string SystemAudioCapture::diagnostics() const {
    std::lock_guard<std::mutex> g(textMutex_);
    // The counters are read one after another while the connection's thread may be raising them,
    // so they need not add up exactly.
    return "clock=" + clockDevice_ + " playback=" + playbackDevice_ + " format=" + tapFormat_ +
           " callbacks=" + std::to_string(callbacks_.load()) + " delivered=" + std::to_string(delivered_.load()) +
           " droppedShortInput=" + std::to_string(droppedShortInput_.load()) +
           " droppedConversion=" + std::to_string(droppedConversion_.load()) +
           " lastInputBuffers=" + std::to_string(lastInputBuffers_.load());
}

}  // namespace pill
