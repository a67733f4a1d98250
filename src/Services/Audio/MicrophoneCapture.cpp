#include "Services/Audio/MicrophoneCapture.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>

#include "Platform/ConcurrentQueue.h"
#include "Platform/Semaphore.h"
#include "Services/Audio/DefaultOutput.h"
#include "Services/Audio/InputDeviceMatcher.h"
#include "Services/Audio/VoiceProcessor.h"
#include "Services/HelperLog.h"
#include "Services/LogText.h"
#include "Services/SampleConversion.h"

namespace pill {

namespace {

std::string formatText(const PulseDeviceInfo& device) {
    return std::to_string(device.rate) + "Hz/" + std::to_string(device.channels) + "ch";
}

std::string oneDecimal(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// The input devices of the server, in its order, for label matching.
std::vector<InputDeviceCandidate> candidates(const std::vector<PulseDeviceInfo>& sources) {
    std::vector<InputDeviceCandidate> list;
    list.reserve(sources.size());
    for (const auto& s : sources) list.push_back({s.description, s.monitorOfSink.has_value()});
    return list;
}

}  // namespace

// What the read callback needs while a stream runs; swapped only while no stream runs.
MicrophoneCapture::MicrophoneCapture(Mode mode, Clock& clock, const std::string& queueLabelPrefix)
    : mode_(mode), clock_(clock), label_(std::string(rawValue(mode))) {
    for (auto& peak : channelPeaks_) peak.store(0.0f);
    delivery_.assign(maxBlockFrames, 0);
    queue_ = std::make_unique<SerialQueue>(queueLabelPrefix + ".microphone", clock_);
}

MicrophoneCapture::~MicrophoneCapture() {
    {
        std::lock_guard<std::mutex> g(counterMutex_);
        abandoned_ = true;
    }
    // On its own queue when the pool had no thread for the deleter's last step (see make()).
    if (queue_->isCurrent()) {
        stopStep();
    } else {
        queue_->sync([this] { stopStep(); });
    }
    queue_.reset();
}

std::shared_ptr<MicrophoneCapture> MicrophoneCapture::make(Mode mode, Clock& clock, const std::string& queueLabelPrefix) {
    return std::shared_ptr<MicrophoneCapture>(new MicrophoneCapture(mode, clock, queueLabelPrefix), [](MicrophoneCapture* capture) {
        {
            std::lock_guard<std::mutex> g(capture->counterMutex_);
            capture->abandoned_ = true;  // a start that finishes now stops itself
        }
        // Deleting joins the capture's queue, so it happens neither here nor on that queue, but on the pool;
        // when the system gives the pool no thread, on that queue after all, which then ends by itself.
        capture->queue_->async([capture] {
            capture->stopStep();
            ConcurrentQueue::shared().async([capture] { delete capture; });
        });
    });
}

void MicrophoneCapture::setOnCaptureLost(CaptureLostHandler handler) {
    std::lock_guard<std::mutex> g(counterMutex_);
    onCaptureLost_ = std::move(handler);
}

std::string MicrophoneCapture::deviceKey() const {
    std::lock_guard<std::mutex> g(counterMutex_);
    return deviceName_;
}

std::string MicrophoneCapture::recordingSourceName() const {
    std::lock_guard<std::mutex> g(counterMutex_);
    return sourceName_;
}

void MicrophoneCapture::start(const std::optional<std::string>& deviceLabel, double timeoutSeconds, PCMHandler onPCM) {
    struct Slot {
        std::optional<std::exception_ptr> error;  // set when the step failed
        bool finished = false;
    };
    auto slot = std::make_shared<Slot>();
    auto done = std::make_shared<Semaphore>(clock_);
    queue_->async([this, slot, done, deviceLabel, onPCM = std::move(onPCM)]() mutable {
        std::exception_ptr error;
        try {
            startStep(deviceLabel, std::move(onPCM));
        } catch (...) {
            error = std::current_exception();
        }
        bool abandoned;
        {
            std::lock_guard<std::mutex> g(counterMutex_);
            abandoned = abandoned_;
            if (!abandoned) {
                slot->finished = true;
                if (error) slot->error = error;
            }
        }
        if (abandoned) {
            // Whoever gave up on this start (its time-out, or a stop) no longer owns what it started.
            HelperLog::write("audio: abandoned mic engine (mode=" + std::string(rawValue(mode_)) +
                             ") finished starting late; stopping it");
            stopStep();
        }
        done->signal();
    });

    const auto timeoutMs = static_cast<int64_t>(std::llround(timeoutSeconds * 1000.0));
    if (!done->wait(timeoutMs)) {
        bool finished;
        {
            std::lock_guard<std::mutex> g(counterMutex_);
            finished = slot->finished;
            if (!finished) abandoned_ = true;
        }
        if (!finished) {
            HelperLog::write("audio: mic engine start (mode=" + std::string(rawValue(mode_)) + ") did not finish in " +
                             secondsText(timeoutSeconds) + "s; abandoning it");
            throw AudioCaptureError::timedOut("mic engine start (mode=" + std::string(rawValue(mode_)) + ")");
        }
    }
    std::lock_guard<std::mutex> g(counterMutex_);
    // A stop that came first abandoned the start: it reports as not finished.
    if (!slot->finished) throw AudioCaptureError::timedOut("engine start");
    if (slot->error) std::rethrow_exception(*slot->error);
}

void MicrophoneCapture::startStep(const std::optional<std::string>& deviceLabel, PCMHandler onPCM) {
    try {
        connection_ = PulseConnection::shared("plovin-pill");
    } catch (const PulseError& e) {
        if (e.accessDenied()) throw AudioCaptureError::permissionDenied();
        throw;
    }
    onPCM_ = std::move(onPCM);

    // Voice processing needs the default output's monitor as its echo reference.
    voiceProcessing_.store(false);
    deliveryDelayMs_.store(0);
    if (mode_ != Mode::raw) {
        std::string failure;
        if (setUpVoiceProcessing(&failure)) {
            voiceProcessing_.store(true);
            deliveryDelayMs_.store(static_cast<int64_t>(processor_->delaySamples()) * 1000 /
                                   static_cast<int64_t>(PCMConverter::outputRate));
        } else {
            processor_.reset();
            HelperLog::write("audio: voice processing unavailable, recording raw microphone: " + failure);
        }
    }

    const PulseServerInfo server = connection_->serverInfo();
    defaultSource_ = server.defaultSourceName;
    const auto sources = connection_->sources();
    std::optional<PulseDeviceInfo> defaultSource;
    for (const auto& s : sources) {
        if (s.name == server.defaultSourceName) defaultSource = s;
    }
    std::string name = defaultSource && !defaultSource->description.empty() ? defaultSource->description : "default";

    std::optional<PulseDeviceInfo> chosen;
    if (auto index = InputDeviceMatcher::match(deviceLabel, candidates(sources))) {
        chosen = sources[*index];
        name = chosen->description;
        followsDefault_ = false;
    } else {
        if (deviceLabel && !deviceLabel->empty() && deviceLabel->rfind("Default - ", 0) != 0) {
            HelperLog::write("audio: could not select mic " + deviceLabel.value_or("") + ", using default");
        }
        // The default input, recorded by its own name so that the server never hands us another source;
        // when the default changes, the capture restarts on the new one itself. A monitor of an output is
        // not a microphone.
        followsDefault_ = true;
        if (defaultSource && !defaultSource->monitorOfSink) chosen = defaultSource;
    }
    {
        std::lock_guard<std::mutex> g(counterMutex_);
        deviceName_ = name;
    }
    if (!chosen) throw AudioCaptureError::noInputFormat();
    device_ = *chosen;

    installTapAndStart();
    recordEngineState();
    std::string format;
    {
        std::lock_guard<std::mutex> g(counterMutex_);
        format = lastFormat_;
        sourceName_ = device_.name;
    }
    HelperLog::write("audio: mic started mode=" + std::string(rawValue(mode_)) + " device=" + name +
                     " voiceProcessing=" + boolText(voiceProcessing_.load()) + " format=" + format);

    watchConnection();
}

// Configuration changes: our source's format, the default input and output, a broken connection. Each
// connection needs its own: a reconnect that left them behind would record a new default's old device.
void MicrophoneCapture::watchConnection() {
    disconnectHandler_ = connection_->addOnDisconnected([this](const PulseError& e) {
        const std::string why = e.what();
        queue_->async([this, why] { handleConfigurationChange(true, why); });
    });
    eventHandler_ = connection_->subscribe([this](const PulseEvent& event) {
        if (event.facility == PulseFacility::source && event.kind == PulseEventKind::changed) {
            queue_->async([this, index = event.index] {
                if (stopped_ || !connection_ || index != device_.index) return;
                std::optional<PulseDeviceInfo> now;
                try {
                    now = connection_->source(device_.name);
                } catch (const PulseError&) {
                    return;
                }
                if (now && (now->rate != device_.rate || now->channels != device_.channels)) {
                    // Both are kept, so that the source's later events (volume, mute) are no change again.
                    device_.rate = now->rate;
                    device_.channels = now->channels;
                    handleConfigurationChange(false, "source format changed");
                }
            });
        } else if (event.facility == PulseFacility::sink && event.kind == PulseEventKind::added) {
            // A server that named an output before it existed tells of no new default when it comes.
            queue_->async([this] {
                if (stopped_ || lost_ || !connection_ || !processor_ || !referenceSink_.empty()) return;
                try {
                    if (!DefaultOutput::find(*connection_)) return;
                } catch (const PulseError&) {
                    return;
                }
                followDefaultOutput();
            });
        } else if (event.facility == PulseFacility::server) {
            queue_->async([this] {
                if (stopped_ || !connection_) return;
                std::optional<PulseDeviceInfo> input;
                try {
                    const auto info = connection_->serverInfo();
                    // What the computer plays goes to the default output: the echo reference follows it.
                    if (processor_ && !info.defaultSinkName.empty() && info.defaultSinkName != referenceSink_) {
                        followDefaultOutput();
                    }
                    if (info.defaultSourceName == defaultSource_) return;
                    defaultSource_ = info.defaultSourceName;
                    if (followsDefault_) input = defaultInput();
                } catch (const PulseError&) {
                    return;
                }
                if (!followsDefault_) {
                    // A chosen device stays; the change is only noted.
                    handleConfigurationChange(false, "default input changed");
                } else if (input && (input->name != device_.name || !stream_ || !stream_->running())) {
                    // Recording "the default input" means following it: the stream stops and restarts on
                    // the new default. A monitor made the default is no microphone: the device in use stays.
                    handleConfigurationChange(true, "default input changed");
                }
            });
        }
    });
}

// The processor and its reference: the default output's monitor, which carries what the computer plays.
bool MicrophoneCapture::setUpVoiceProcessing(std::string* failure) {
    processor_ = VoiceProcessor::create(failure, VoiceProcessor::defaultHoldSamples,
                                        VoiceProcessor::defaultCushionSamples, maxBlockFrames);
    if (!processor_) return false;
    processed_.assign(maxBlockFrames, 0);
    held_.assign(processor_->delaySamples(), 0);
    try {
        startReference();
    } catch (const std::exception& e) {
        // No output yet (none plugged in, or named a moment later): the processor runs without a reference,
        // as after a restart, until the server names one (watchConnection).
        HelperLog::write(std::string("audio: voice processing runs without an echo reference: ") + e.what());
    }
    return true;
}

void MicrophoneCapture::startReference() {
    removeReference();
    // No wait for an output the server has not named yet: the microphone records on meanwhile, and the
    // server's event that names one brings the reference back (watchConnection).
    const auto output = DefaultOutput::find(*connection_);
    if (!output) throw PulseError("read default output device", PA_ERR_NOENTITY);
    PulseRecordOptions options;
    options.streamName = "Pendrik Echo Reference";
    options.device = output->monitor.name;
    options.rate = PCMConverter::outputRate;
    options.channels = 1;  // the server downmixes
    options.fragmentMs = fragmentMs;
    auto stream = std::make_unique<PulseRecordStream>(connection_, options);
    const uint64_t generation = ++referenceGeneration_;
    stream->setHandlers(
        [this](const float* samples, size_t frames) { processor_->addReference(samples, frames, clock_.uptimeMs()); },
                        nullptr,
                        [this, generation](const std::string& reason) {
                            queue_->async([this, generation, reason] {
                                // The output went away (or the server): the microphone's own stream is
                                // not touched, and the reference goes to the next default output. A server
                                // gone ends the microphone's stream too, which restarts both or loses them.
                                if (stopped_ || lost_ || !connection_ || generation != referenceGeneration_) return;
                                HelperLog::write("audio: echo reference ended: " + reason);
                                followDefaultOutput();
                            });
                        });
    stream->start();
    referenceStream_ = std::move(stream);
    referenceSink_ = output->sink.name;
}

void MicrophoneCapture::followDefaultOutput() {
    const std::string before = referenceSink_;
    try {
        startReference();
        HelperLog::write("audio: echo reference follows the default output to " + referenceSink_);
    } catch (const std::exception& e) {
        // Until an output is back the processor has no reference, and cancels nothing.
        referenceSink_.clear();
        HelperLog::write(before.empty() ? "audio: echo reference still without an output: " + std::string(e.what())
                                        : "audio: echo reference lost with the default output " + before + ": " +
                                              e.what());
    }
}

std::optional<PulseDeviceInfo> MicrophoneCapture::defaultInput() {
    const auto server = connection_->serverInfo();
    if (server.defaultSourceName.empty()) return std::nullopt;
    auto source = connection_->source(server.defaultSourceName);
    if (!source || source->monitorOfSink) return std::nullopt;
    return source;
}

void MicrophoneCapture::installTapAndStart() {
    removeTap();
    // The device as it is now (its format may have changed since the start). A capture of the default
    // input takes the input that is the default now, or keeps its device while there is no such input.
    std::optional<PulseDeviceInfo> now;
    if (followsDefault_) now = defaultInput();
    if (!now) now = connection_->source(device_.name);
    if (!now) throw PulseError("read source " + device_.name, PA_ERR_NOENTITY);
    if (now->name != device_.name) {
        const std::string name = now->description.empty() ? "default" : now->description;
        HelperLog::write("audio: mic follows the default input to " + name);
        std::lock_guard<std::mutex> g(counterMutex_);
        deviceName_ = name;
        sourceName_ = now->name;
    }
    device_ = *now;
    if (device_.rate == 0 || device_.channels == 0 || !onPCM_) throw AudioCaptureError::noInputFormat();
    const uint32_t channels = std::min<uint32_t>(device_.channels, PCMConverter::maxChannels);
    converter_ = PCMConverter::create(PCMConverter::outputRate, channels, channels > 1);
    if (!converter_) throw AudioCaptureError::noInputFormat();
    picker_.reset();
    if (mode_ == Mode::raw && channels >= 2) {
        picker_ = std::make_unique<LoudestChannelPicker>(channels);
        // The picker's choice is logged from here; once it is, the timer stops (no wake-ups while recording).
        housekeeping_ = queue_->scheduleRepeating(200, 200, 50, [this] {
            if (flushPendingLogs()) housekeeping_.cancel();
        });
    }

    PulseRecordOptions options;
    options.streamName = "Pendrik Microphone";
    options.device = device_.name;
    options.rate = PCMConverter::outputRate;
    options.channels = static_cast<uint8_t>(channels);
    options.channelMap = channels == device_.channels ? device_.channelMap : std::string();
    options.fragmentMs = fragmentMs;
    auto stream = std::make_unique<PulseRecordStream>(connection_, options);
    // A stream's end reaches the queue after it may have been replaced (a broken connection ends the
    // streams too, after the restart its break caused): only the current stream's end stops the capture.
    const uint64_t generation = ++streamGeneration_;
    stream->setHandlers([this](const float* samples, size_t frames) { onSamples(samples, frames); },
                        nullptr,
                        [this, generation](const std::string& reason) {
                            queue_->async([this, generation, reason] {
                                if (generation == streamGeneration_) handleConfigurationChange(true, reason);
                            });
                        },
                        [this](bool suspended) {
                            // The stream stays, but no buffers come while its source is suspended.
                            if (suspended) queue_->async([this] { handleConfigurationChange(false, "source suspended"); });
                        });
    if (processor_ && !referenceStream_) {
        // Restarting: take the reference from the output that is the default now.
        try {
            startReference();
        } catch (const std::exception& e) {
            HelperLog::write(std::string("audio: voice processing runs without an echo reference: ") + e.what());
        }
    }
    stream->start();  // throws; nothing is left installed
    stream_ = std::move(stream);
}

void MicrophoneCapture::removeTap() {
    if (stream_) stream_->stop();
    stream_.reset();
}

void MicrophoneCapture::removeReference() {
    if (referenceStream_) referenceStream_->stop();
    referenceStream_.reset();
    // No reference records an output now: the next default output seen is followed, even the same one.
    referenceSink_.clear();
}

void MicrophoneCapture::releaseConnection() {
    PulseConnection::release(connection_, eventHandler_, disconnectHandler_);
}

void MicrophoneCapture::recordEngineState() {
    const bool running = stream_ && stream_->running();
    std::string format = "unknown";
    if (connection_ && !device_.name.empty()) {
        try {
            if (auto now = connection_->source(device_.name)) format = formatText(*now);
        } catch (const PulseError&) {
        }
    }
    std::lock_guard<std::mutex> g(counterMutex_);
    lastRunning_ = running;
    lastFormat_ = format;
}

void MicrophoneCapture::handleConfigurationChange(bool engineStopped, const std::string& why) {
    // After a loss was reported the recorder rebuilds the capture; one cause (a server gone) can also
    // end the stream and the connection, and is reported once.
    if (stopped_ || lost_) return;
    configurationChanges_.fetch_add(1);
    const uint64_t mark = counter_.buffers();
    if (engineStopped) {
        removeTap();
        removeReference();
    }
    recordEngineState();
    if (!stream_ || !stream_->running()) {
        restartEngine("configuration changed; engine stopped (" + why + ")");
        return;
    }
    std::string format;
    {
        std::lock_guard<std::mutex> g(counterMutex_);
        format = lastFormat_;
    }
    HelperLog::write("audio: mic engine configuration changed; engine still running format=" + format);
    reinstallTimer_ = queue_->scheduleOnce(reinstallDelayMs, [this, mark] { checkSilenceAfterChange(mark); });
}

void MicrophoneCapture::checkSilenceAfterChange(uint64_t mark) {
    if (stopped_) return;
    if (counter_.buffers() != mark) return;
    if (tapReinstalls_.load() >= maxTapReinstalls) {
        HelperLog::write("audio: mic tap still silent after " + std::to_string(tapReinstalls_.load()) +
                         " reinstalls; leaving it to the recorder's watchdog");
        return;
    }
    const uint64_t count = tapReinstalls_.fetch_add(1) + 1;
    removeTap();
    restartEngine("no buffers 0.6s after a configuration change (reinstall #" + std::to_string(count) + ")");
}

void MicrophoneCapture::restartEngine(const std::string& reason) {
    try {
        if (!connection_ || !connection_->connected()) {
            removeTap();
            removeReference();
            releaseConnection();
            connection_ = PulseConnection::shared("plovin-pill");
            watchConnection();
            // The defaults may have changed while the server was away: the events from now on are
            // compared with what they are now.
            defaultSource_ = connection_->serverInfo().defaultSourceName;
        }
        installTapAndStart();
        recordEngineState();
        std::string format;
        {
            std::lock_guard<std::mutex> g(counterMutex_);
            format = lastFormat_;
        }
        HelperLog::write("audio: mic engine restarted (" + reason + ") format=" + format);
    } catch (const std::exception& e) {
        recordEngineState();
        HelperLog::write("audio: mic engine restart failed (" + reason + "): " + e.what());
        lost_ = true;
        CaptureLostHandler handler;
        {
            std::lock_guard<std::mutex> g(counterMutex_);
            handler = onCaptureLost_;
        }
        if (handler) handler(e);
    }
}

void MicrophoneCapture::stop() {
    {
        std::lock_guard<std::mutex> g(counterMutex_);
        abandoned_ = true;
    }
    queue_->async([this] { stopStep(); });
}

void MicrophoneCapture::releaseHeld(int64_t timeoutMs) {
    if (!voiceProcessing_.load()) return;
    // A release the caller stopped waiting for must not run later: what it let out would come after
    // whatever the caller did next (a resume), out of its place in time.
    struct Release {
        std::mutex mutex;
        std::condition_variable finished;
        bool givenUp = false;
        bool started = false;
        bool done = false;
    };
    auto release = std::make_shared<Release>();
    queue_->async([this, release] {
        {
            std::lock_guard<std::mutex> g(release->mutex);
            if (release->givenUp) return;
            release->started = true;
        }
        releaseHeldStep();
        std::lock_guard<std::mutex> g(release->mutex);
        release->done = true;
        release->finished.notify_all();
    });
    const int64_t deadline = clock_.uptimeMs() + timeoutMs;
    std::unique_lock<std::mutex> lock(release->mutex);
    while (!release->done) {
        if (!release->started && clock_.uptimeMs() >= deadline) {
            release->givenUp = true;
            lock.unlock();
            HelperLog::write("audio: mic hold not handed on within " + std::to_string(timeoutMs) +
                             "ms; the half second it holds stays where it is");
            return;
        }
        // Once started, the release takes a few milliseconds under the audio loop's lock: it is waited for.
        clock_.waitUntil(release->finished, lock, release->started ? clock_.uptimeMs() + 100 : deadline);
    }
}

bool MicrophoneCapture::sourceMuted(int64_t timeoutMs) {
    // The answer outlives a caller that stopped waiting for it.
    auto muted = std::make_shared<std::atomic<bool>>(false);
    const bool answered = waitForCompletion(clock_, timeoutMs, [&](std::function<void()> done) {
        queue_->async([this, muted, done = std::move(done)] {
            if (!stopped_ && connection_ && stream_) {
                try {
                    if (auto source = connection_->source(device_.name)) *muted = source->muted;
                } catch (const PulseError&) {
                    // No answer: not known to be muted.
                }
            }
            done();
        });
    });
    return answered && muted->load();
}

void MicrophoneCapture::releaseHeldStep() {
    if (stopped_ || !processor_ || !onPCM_) return;
    // The streams' read callbacks run with the loop locked: none of them runs while the hold is let out,
    // and the buffer goes to the recorder between two of theirs, as one of them would hand it on. A
    // restart that could not reach the server let the connection go after removing both streams: then
    // nothing else touches the processor, and what it holds is handed on all the same.
    std::optional<PulseLoopLock> lock;
    if (connection_) lock.emplace(connection_->mainLoop());
    const size_t count = processor_->releaseHeld(held_);
    if (count == 0) return;
    // Only the microphone's own samples: a hold that has not filled since the start brings silence first.
    const std::span<const int16_t> heard = std::span<const int16_t>(held_).last(count);
    onPCM_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(heard.data()), heard.size() * 2));
}

void MicrophoneCapture::stopStep() {
    stopped_ = true;
    housekeeping_.cancel();
    reinstallTimer_.cancel();
    removeTap();
    removeReference();
    releaseConnection();  // no callback of this capture runs after this
    flushPendingLogs();
    std::lock_guard<std::mutex> g(counterMutex_);
    lastRunning_ = false;
}

bool MicrophoneCapture::flushPendingLogs() {
    if (!choicePending_.exchange(false, std::memory_order_acquire)) return false;
    std::string levels;
    for (size_t c = 0; c < pendingChoice_.channels; ++c) {
        if (c) levels += ",";
        levels += oneDecimal(pendingChoice_.rmsDb[c]);
    }
    HelperLog::write("audio: raw " + std::to_string(pendingChoice_.channels) + "-channel mic: using channel " +
                     std::to_string(pendingChoice_.channel) + " (rmsDb=[" + levels + "])");
    return true;
}

// Capture thread: no allocation, lock or log line.
void MicrophoneCapture::onSamples(const float* samples, size_t frames) {
    const uint32_t channels = converter_->channelCount();
    // The voice processor lines the microphone up with its echo reference by when their bursts arrived.
    const std::optional<int64_t> arrivalMs = processor_ ? std::optional<int64_t>(clock_.uptimeMs()) : std::nullopt;
    const size_t chunk = std::min({converter_->maxFrames(), maxBlockFrames, bufferFrames});
    size_t deliveryCount = 0;
    auto handOn = [this](size_t& count) {
        if (count == 0) return;
        onPCM_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(delivery_.data()), count * 2));
        count = 0;
    };
    for (size_t offset = 0; offset < frames; offset += chunk) {
        AudioBufferView view{samples + offset * channels, std::min(chunk, frames - offset), channels,
                             PCMConverter::outputRate};
        if (picker_) {
            if (auto choice = picker_->add(view)) {
                converter_->setChannel(choice->channel);
                if (!choicePending_.load(std::memory_order_relaxed)) {
                    pendingChoice_ = *choice;
                    choicePending_.store(true, std::memory_order_release);
                }
            }
        }
        auto converted = converter_->convertSamples(view);
        // Signal is what the device delivers: the processor's output starts with its hold of zeros, which
        // says nothing about the microphone.
        const std::span<const int16_t> fromDevice = converted ? *converted : std::span<const int16_t>();
        if (converted && processor_) {
            std::span<int16_t> out(processed_.data(), converted->size());
            // The arrival time goes with the delivery's last block: it tells when the delivery's end came.
            const bool last = offset + chunk >= frames;
            if (processor_->process(*converted, out, last ? arrivalMs : std::nullopt))
                converted = std::span<const int16_t>(out);
        }
        countBuffer(view, fromDevice);
        if (converted && onPCM_) {
            if (deliveryCount + converted->size() > delivery_.size()) handOn(deliveryCount);
            std::copy(converted->begin(), converted->end(), delivery_.begin() + static_cast<std::ptrdiff_t>(deliveryCount));
            deliveryCount += converted->size();
        }
    }
    handOn(deliveryCount);
}

void MicrophoneCapture::countBuffer(const AudioBufferView& view, std::span<const int16_t> converted) {
    counter_.count(!converted.empty(), converted);
    const uint64_t delivered = counter_.buffers();
    if (delivered <= static_cast<uint64_t>(peakBuffers)) {
        const uint32_t channels = std::min<uint32_t>(view.channels, PCMConverter::maxChannels);
        peakChannels_.store(channels, std::memory_order_relaxed);
        for (uint32_t c = 0; c < channels; ++c) {
            float peak = channelPeaks_[c].load(std::memory_order_relaxed);
            for (size_t i = 0; i < view.frames; ++i) peak = std::max(peak, std::fabs(view.samples[i * view.channels + c]));
            channelPeaks_[c].store(peak, std::memory_order_relaxed);
        }
    }
}

MicrophoneProbe MicrophoneCapture::waitForSignal(double timeoutSeconds, uint64_t zeroBufferLimit) {
    const int64_t deadline = clock_.uptimeMs() + static_cast<int64_t>(std::llround(timeoutSeconds * 1000.0));
    std::mutex m;
    std::condition_variable cv;
    for (;;) {
        // The count and the signal as of the same buffer.
        const auto [delivered, signal] = counter_.snapshot();
        if (signal) return {MicrophoneProbe::Kind::signal, delivered};
        if (delivered >= zeroBufferLimit) return {MicrophoneProbe::Kind::zeros, delivered};
        const int64_t now = clock_.uptimeMs();
        if (now >= deadline) {
            if (delivered == 0) return {MicrophoneProbe::Kind::noBuffers, 0};
            return {MicrophoneProbe::Kind::zeros, delivered};
        }
        std::unique_lock<std::mutex> lock(m);
        clock_.waitUntil(cv, lock, std::min(deadline, now + 20));
    }
}

std::string MicrophoneCapture::diagnostics() const {
    std::string peaks;
    const uint32_t channels = peakChannels_.load();
    for (uint32_t c = 0; c < channels; ++c) {
        if (c) peaks += ",";
        peaks += oneDecimal(20.0 * std::log10(std::max(double(channelPeaks_[c].load()), 1e-9)));
    }
    std::lock_guard<std::mutex> g(counterMutex_);
    return "mode=" + std::string(rawValue(mode_)) + " running=" + boolText(lastRunning_) +
           " voiceProcessing=" + boolText(voiceProcessing_.load()) + " device=" + deviceName_ +
           " format=" + lastFormat_ + " buffers=" + std::to_string(counter_.buffers()) +
           " converted=" + std::to_string(counter_.converted()) +
           " configChanges=" + std::to_string(configurationChanges_.load()) +
           " tapReinstalls=" + std::to_string(tapReinstalls_.load()) + " channelPeaksDb=[" + peaks + "]";
}

std::string MicrophoneCapture::resolvedDeviceName(const std::optional<std::string>& label) {
    try {
        auto connection = PulseConnection::shared("plovin-pill");
        const auto sources = connection->sources();
        if (auto index = InputDeviceMatcher::match(label, candidates(sources))) return sources[*index].description;
        const auto server = connection->serverInfo();
        for (const auto& s : sources) {
            if (s.name == server.defaultSourceName && !s.description.empty()) return s.description;
        }
    } catch (const std::exception&) {
    }
    return "default";
}

std::string MicrophoneCapture::audioServerIdentity() {
    try {
        auto connection = PulseConnection::shared("plovin-pill");
        const auto server = connection->serverInfo();
        return server.serverName + " " + server.serverVersion;
    } catch (const std::exception&) {
        return "unknown";
    }
}

}  // namespace pill
