// The audio road: capture buffers -> echo cancellation, filters, levellers -> mix -> 1024-sample frames ->
// merged processor -> level gate -> chunker -> MP3 files with rows and "chunk_ready"; the level events.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Platform/RandomUuid.h"
#include "Services/Recording/DropFront.h"
#include "Services/Recording/Mp3Encoder.h"
#include "Services/Recording/SessionRecorder.h"

namespace pill {

// --- static helpers

void SessionRecorder::samples(const uint8_t* bytes, size_t size, std::vector<int16_t>& out) {
    out.resize(size / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                      static_cast<uint16_t>(bytes[2 * i + 1]) << 8);
    }
}

std::vector<int16_t> SessionRecorder::samples(const uint8_t* bytes, size_t size) {
    std::vector<int16_t> out;
    samples(bytes, size, out);
    return out;
}

void SessionRecorder::level(std::span<float> signal, LoudnessNormalizer& normalizer) {
    if (signal.empty()) return;
    for (float& x : signal) x /= 32768.0f;
    normalizer.process(signal);
    for (float& x : signal) x *= 32768.0f;
}

double SessionRecorder::rms(const float* values, size_t count) {
    if (count == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(values[i]) * values[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// --- microphone

void SessionRecorder::ingestMicrophone(std::span<const int16_t> input, int64_t arrivalMs) {
    if (state_ != State::recording) return;
    // What the microphone held back, let out for an end (takeInBeforeEnding()), is no sign that it
    // delivers again.
    if (!micHoldReleased_) {
        if (systemDriving_) {
            systemDriving_ = false;
            log("recorder: mic audio resumed after " + std::to_string(arrivalMs - lastMicMs_) +
                "ms; mic paces the recording again");
            // The system audio that came meanwhile is recorded already: the canceller must not bring it
            // again beside the microphone.
            echoCanceller_.takeUnreturnedReference();
        }
        // When the buffer came, not when the recorder took it in: the takes gather the buffers of a few
        // fragments, and a gap between takes is no gap in the microphone.
        lastMicMs_ = arrivalMs;
        micStartingMs_ = 0;
    }
    size_t n = input.size();
    micSamplesReceived_ += static_cast<int64_t>(n);
    storeUnprocessed(input, unprocessedMicrophone_, "microphone.wav");

    if (!micHasSignal_ && std::any_of(input.begin(), input.end(), [](int16_t s) { return s != 0; })) {
        micHasSignal_ = true;
        if (micRestarts_ >= 1 && microphone_) {
            log("recorder: mic signal after restart #" + std::to_string(micRestarts_) + " [" +
                microphone_->diagnostics() + "]");
            if (processor_->level().removesNoise()) modeMemory().remember(microphone_->mode(), microphone_->deviceKey());
        }
    }
    micLevel_.add(input);

    Scratch& b = scratch_;
    b.unit.resize(n);
    for (size_t i = 0; i < n; ++i) b.unit[i] = static_cast<float>(input[i]) / 32768.0f;
    // A voice-processed microphone arrives its processor's delay after it was captured; the canceller
    // lines the streams up by when they were captured. A new capture always comes with a reset canceller.
    echoCanceller_.setMicrophoneLatencyMs(microphone_ ? microphone_->deliveryDelayMs() : 0);
    EchoCanceller::Output output =
        echoCanceller_.process(b.unit, micHoldReleased_ ? std::nullopt : std::optional<int64_t>(arrivalMs));
    mixCleanedMicrophone(output.mic, output.reference);
}

void SessionRecorder::takeInHeldMicrophone() {
    // The half second a voice-processed microphone holds back was captured right before it fell silent, so
    // it goes to the canceller ahead of the drain, beside the system audio of its time. Let out later, at
    // a restart, a pause or a stop, it would come after the system audio that carried the recording
    // meanwhile; never let out, it would be lost with the capture. A buffer of the microphone's that waits
    // says it delivers again: what it holds comes on behind it.
    if (!microphone_ || !micInbox_ || micHoldReleased_ || micInbox_->oldestArrival()) return;
    microphone_->releaseHeld(kMicHoldWaitMs);
    // Taken in as at an end (see takeInBeforeEnding()): no sign that the microphone delivers, and its arrival
    // says nothing of when it was captured. What the microphone hands over after it does again.
    micHoldReleased_ = true;
    const std::shared_ptr<CaptureInbox> inbox = micInbox_;
    std::vector<int16_t> held;
    while (state_ == State::recording && inbox->takeOldest([&](std::span<const uint8_t> pcm, int64_t arrivalMs) {
        samples(pcm.data(), pcm.size(), held);
        ingestMicrophone(held, arrivalMs);
    })) {
    }
    micHoldReleased_ = false;
}

void SessionRecorder::flushEchoCanceller() {
    // In "system audio drives" mode the system audio has gone to the road through the backlog already.
    const size_t tail = echoCanceller_.heldMicrophoneSamples();
    if (state_ != State::recording || systemDriving_ || tail == 0) return;
    EchoCanceller::Output output = echoCanceller_.drainHeld();
    // Not the delay lines' opening silence, which a canceller that has taken in less than it holds still
    // returns first: it would sit in the recording as a gap. But from the first captured sample of either
    // stream on: the system audio captured before the microphone's first sample comes out beside the
    // microphone's silence.
    mixCleanedMicrophone(std::span<const float>(output.mic).subspan(output.padding),
                         std::span<const float>(output.reference).subspan(output.padding));
    runVoiceModel();
}

void SessionRecorder::emptyEchoCanceller() {
    flushEchoCanceller();
    // Nothing when a chunk it completed ended the session, or when the system audio went to the road as it
    // came.
    if (state_ != State::recording || systemDriving_) return;
    // The canceller's reset, or the end of the session, would drop the system audio it still has: what its
    // output owes beside the microphone still to come, and what it has not paired yet (the newest, when
    // the system audio's fragments come after the microphone's). It follows the drained microphone beside
    // silence, as when the system audio drives the recording.
    Scratch& b = scratch_;
    takeUnreturnedSystemAudio(b.raw);
    // Past the newest reference sample the drain paired silence that was never captured.
    while (!b.raw.empty() && b.raw.back() == 0.0f) b.raw.pop_back();
    systemBacklog_.clear();  // all of it is in the mix now
    if (!b.raw.empty()) mixSystemAlone(b.raw);
}

void SessionRecorder::takeUnreturnedSystemAudio(std::vector<float>& out) {
    const std::vector<float> unreturned = echoCanceller_.takeUnreturnedReference();
    out.resize(unreturned.size());
    for (size_t i = 0; i < unreturned.size(); ++i) out[i] = unreturned[i] * 32768.0f;
}

void SessionRecorder::mixSystemAlone(std::span<const float> system) {
    Scratch& b = scratch_;
    b.leveled.assign(system.begin(), system.end());
    level(b.leveled, systemLeveler_);
    b.zeros.assign(system.size(), 0.0f);
    appendMerged(b.leveled, system, b.zeros, system);
}

void SessionRecorder::mixCleanedMicrophone(std::span<const float> mic, std::span<const float> reference) {
    Scratch& b = scratch_;
    const size_t n = mic.size();
    b.hum.resize(n);
    b.reference.resize(n);
    for (size_t i = 0; i < n; ++i) {
        b.hum[i] = mic[i] * 32768.0f;
        b.reference[i] = reference[i] * 32768.0f;
    }
    micHumFilter_.processInPlace(b.hum);

    b.micLevelled.assign(b.hum.begin(), b.hum.end());
    level(b.micLevelled, micLeveler_);
    b.systemLevelled.assign(b.reference.begin(), b.reference.end());
    level(b.systemLevelled, systemLeveler_);
    dropFront(systemBacklog_, std::min(n, systemBacklog_.size()));

    b.leveled.resize(n);
    b.raw.resize(n);
    for (size_t i = 0; i < n; ++i) {
        b.leveled[i] = b.micLevelled[i] + b.systemLevelled[i];
        b.raw[i] = b.hum[i] + b.reference[i];
    }
    b.micRaw.assign(b.hum.begin(), b.hum.end());
    micSpeechBand_.processInPlace(b.micRaw);
    appendMerged(b.leveled, b.raw, b.micRaw, b.reference);
}

// --- system audio

void SessionRecorder::bufferSystemAudio(std::span<const int16_t> input, int64_t arrivalMs) {
    systemAwaitingFirstBuffer_ = false;
    if (state_ != State::recording) return;
    int64_t now = nowMs();
    lastSystemMs_ = now;
    systemWatchMs_ = now;
    systemRestartIntervalMs_ = 2000;
    size_t n = input.size();
    systemSamplesReceived_ += static_cast<int64_t>(n);
    storeUnprocessed(input, unprocessedSystem_, "system.wav");

    if (n > 0) {
        double sum = 0;
        for (int16_t s : input) {
            if (s != -32768) systemPeak_ = std::max<int16_t>(systemPeak_, static_cast<int16_t>(std::abs(s)));
            sum += static_cast<double>(s) * s;
        }
        if (std::sqrt(sum / static_cast<double>(n)) / 32768.0 >= 0.01) {
            callAudioMs_ += static_cast<int64_t>(n) * 1000 / 16000;
        }
    }

    systemBacklog_.insert(systemBacklog_.end(), input.begin(), input.end());
    Scratch& b = scratch_;
    b.unit.resize(n);
    for (size_t i = 0; i < n; ++i) b.unit[i] = static_cast<float>(input[i]) / 32768.0f;
    echoCanceller_.addReference(b.unit, arrivalMs);

    // Measured between the buffers' arrivals (see ingestMicrophone()).
    if (arrivalMs - lastMicMs_ < 500) {
        if (systemBacklog_.size() > kSystemBacklogLimit) {
            dropFront(systemBacklog_, systemBacklog_.size() - kSystemBacklogLimit);
        }
        return;
    }
    if (!systemDriving_) {
        log("recorder: no mic audio for " + std::to_string(arrivalMs - lastMicMs_) +
            "ms; system audio is driving the recording");
        // The recording goes on from where the mix stands: the microphone the canceller still holds, with
        // the system audio beside it, then the system audio the canceller has not handed back, this buffer
        // included. The backlog's last 250 ms would leave out what came while the microphone was awaited.
        takeInHeldMicrophone();
        if (state_ != State::recording) return;  // a chunk it completed ended the session
        flushEchoCanceller();
        if (state_ != State::recording) return;  // a chunk it completed ended the session
        systemDriving_ = true;
        takeUnreturnedSystemAudio(b.raw);
    } else {
        b.raw.assign(systemBacklog_.begin(), systemBacklog_.end());
    }
    systemBacklog_.clear();
    systemDrivenSamples_ += static_cast<int64_t>(b.raw.size());
    mixSystemAlone(b.raw);
}

// --- frames

void SessionRecorder::appendMerged(std::span<const float> leveled, std::span<const float> raw,
                                   std::span<const float> micRaw, std::span<const float> systemRaw) {
    pendingSamples_.insert(pendingSamples_.end(), leveled.begin(), leveled.end());
    pendingRaw_.insert(pendingRaw_.end(), raw.begin(), raw.end());
    pendingMicRaw_.insert(pendingMicRaw_.end(), micRaw.begin(), micRaw.end());
    pendingSystemRaw_.insert(pendingSystemRaw_.end(), systemRaw.begin(), systemRaw.end());
    // Whole frames are consumed from the front; the remainder moves down once at the end.
    size_t offset = 0;
    while (state_ == State::recording && pendingSamples_.size() - offset >= kFrameSize) {
        std::span<const float> frame(pendingSamples_.data() + offset, kFrameSize);
        float rawRms = static_cast<float>(rms(pendingRaw_.data() + offset, kFrameSize)) / 32768.0f;
        float micRms = static_cast<float>(rms(pendingMicRaw_.data() + offset, kFrameSize)) / 32768.0f;
        float systemRms = static_cast<float>(rms(pendingSystemRaw_.data() + offset, kFrameSize)) / 32768.0f;
        offset += kFrameSize;
        MergedAudioProcessor::Block block = processor_->process(frame);
        processFrame(block, rawRms, micRms, systemRms);
    }
    // A session that ended inside the loop has already emptied the lists.
    if (offset > 0 && !pendingSamples_.empty()) {
        dropFront(pendingSamples_, offset);
        dropFront(pendingRaw_, offset);
        dropFront(pendingMicRaw_, offset);
        dropFront(pendingSystemRaw_, offset);
    }
}

void SessionRecorder::processFrame(const MergedAudioProcessor::Block& block, float rawRms, float micRms,
                                   float systemRms) {
    if (!sessionId_ || !vad_) return;
    const size_t at = voicePending_.size();
    voicePending_.resize(at + block.samples.size());
    for (size_t i = 0; i < block.samples.size(); ++i) {
        voicePending_[at + i] = static_cast<float>(block.samples[i]) / 32768.0f;
    }
    if (voicePending_.size() >= kVoiceBatchFrames * kFrameSize) runVoiceModel();
    NoiseCancellation setting = processor_->level();
    float floor = setting.speechFloorRms();
    NoiseCancellation::DbRange limits = setting.micThresholdLimitsDb();
    float threshold = micFloor_.threshold(limits.lower, limits.upper);
    bool micKept = micRms >= threshold;
    bool systemKept = systemRms >= floor;
    bool isSpeech = systemKept || micKept;
    micFloor_.update(micRms);
    preFloorLevel_.add(rawRms, static_cast<int64_t>(kFrameSize));
    if (isSpeech) ++framesAboveFloor_;
    if (micKept) ++micKeptFrames_;
    if (systemKept) ++systemKeptFrames_;
    float probability = isSpeech ? 1.0f : 0.0f;
    bool speaking = gate_.update(probability);
    recordedSamples_ += static_cast<int64_t>(kFrameSize);

    level_.add(block.samples, speaking);
    LevelAggregator::Reading reading;
    if (level_.take(static_cast<int64_t>(kFrameSize), reading)) {
        levelQueue_.push_back({reading.rms, reading.peak, reading.isSpeech, recordedDurationMs()});
        if (levelQueue_.size() > kLevelQueueLimit) dropFront(levelQueue_, levelQueue_.size() - kLevelQueueLimit);
    }

    if (chunksStopped_) return;
    for (const auto& chunk : chunker_.push(block.samples, probability)) {
        ChunkOutcome outcome = handleChunk(chunk);
        if (outcome.kind == ChunkOutcomeKind::failed) {
            emitError(outcome.code, outcome.message, true);
            if (ending_) {
                // The stop under way ends the session itself, with its own reason.
                chunksStopped_ = true;
                return;
            }
            lastFatal_ = Failure{outcome.code, outcome.message};
            finishSession(outcome.code);
            return;
        }
    }
}

void SessionRecorder::runVoiceModel() {
    if (vad_) {
        for (size_t at = 0; at < voicePending_.size(); at += kFrameSize) {
            const size_t count = std::min(kFrameSize, voicePending_.size() - at);
            try {
                float p = vad_->process(std::span<const float>(voicePending_.data() + at, count));
                if (p >= 0.5f) ++vadSpeechFrames_;
            } catch (const std::exception& e) {
                log(std::string("recorder: VAD failed: ") + e.what());
            }
        }
    }
    voicePending_.clear();
}

// --- chunks

SessionRecorder::ChunkOutcome SessionRecorder::handleChunk(const std::vector<int16_t>& chunk) {
    if (!sessionId_ || chunk.empty()) return {ChunkOutcomeKind::skipped, {}, {}};
    const std::string& id = *sessionId_;
    int64_t serial = serial_ + 1;
    std::string serialText = std::to_string(serial);
    std::string name = serialText + ".mp3";
    std::vector<uint8_t> data;
    try {
        data = Mp3Encoder::encodeChunk(chunk);
    } catch (const std::exception& e) {
        emitError("ENCODER_FAILED", "chunk " + serialText + ": " + e.what(), false);
        return {ChunkOutcomeKind::skipped, {}, {}};
    }
    std::filesystem::path location;
    try {
        location = chunkWriter_.write(id, serial, data);
    } catch (const ChunkWriterError& e) {
        if (e.kind() == ChunkWriterError::Kind::diskFull) {
            return {ChunkOutcomeKind::failed, "DISK_FULL",
                    "chunk " + serialText + ": " + std::to_string(e.availableBytes()) + " bytes free"};
        }
        return {ChunkOutcomeKind::failed, "DISK_ERROR", "chunk " + serialText + ": " + e.what()};
    } catch (const std::exception& e) {
        return {ChunkOutcomeKind::failed, "DISK_ERROR", "chunk " + serialText + ": " + e.what()};
    }
    int64_t chunkTime = epochMs();
    std::string chunkId = makeRandomUuid(UuidCase::lower);
    try {
        database_.insertChunk(chunkId, id, serial, name, chunkTime);
    } catch (const std::exception& e) {
        return {ChunkOutcomeKind::failed, "DB_WRITE_FAILED", "chunk " + serialText + ": " + e.what()};
    }
    serial_ = serial;
    chunkCount_ += 1;
    storedSamples_ += static_cast<int64_t>(chunk.size());
    emit("chunk_ready", {{"localSessionId", id},
                         {"chunkId", chunkId},
                         {"serial", serial},
                         {"chunkName", name},
                         {"path", location.string()},
                         {"durationMs", static_cast<int64_t>(chunk.size()) * 1000 / 16000},
                         {"chunkTime", chunkTime}});
    return {ChunkOutcomeKind::stored, {}, {}};
}

// --- level events

void SessionRecorder::startLevelTimer() {
    stopLevelTimer();
    levelSessionJson_.clear();
    if (sessionId_) {
        try {
            levelSessionJson_ = nlohmann::json(*sessionId_).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            // Not valid UTF-8: no text form, as the link could not send the document either.
        }
    }
    // The level ticks take the buffers in from now on (see the thread contract).
    capturePoll_.cancel();
    capturePoll_ = QueueTimer();
    levelTicks_ = 0;
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    levelTimer_ = queue_->scheduleRepeating(kLevelIntervalMs, kLevelIntervalMs, 2, [weak] {
        if (auto self = weak.lock()) self->levelTick();
    });
}

void SessionRecorder::levelTick() {
    if (++levelTicks_ % kLevelTicksPerTake == 0) takeCaptureBuffers();
    emitNextLevel();  // sends nothing when the take ended the session
}

void SessionRecorder::stopLevelTimer() {
    levelTimer_.cancel();
    levelTimer_ = QueueTimer();
    levelQueue_.clear();
    levelPrimed_ = false;
}

void SessionRecorder::emitNextLevel() {
    if (state_ != State::recording) return;
    if (!levelPrimed_) {
        if (levelQueue_.size() < 2) return;
        levelPrimed_ = true;
    }
    if (levelQueue_.empty()) {
        levelPrimed_ = false;
        return;
    }
    const LevelPayload level = levelQueue_.front();
    levelQueue_.erase(levelQueue_.begin());
    if (!onLevel_) {
        emit("audio.level", levelPayload(sessionId_.value_or(""), level));
        return;
    }
    // A session id that is not UTF-8 has no JSON form, and its document would not be sent either.
    if (levelSessionJson_.empty()) return;
    writeLevelPayload(levelText_, levelSessionJson_, level);
    onLevel_(levelText_);
}

nlohmann::json SessionRecorder::levelPayload(const std::string& sessionId, const LevelPayload& level) {
    return {{"localSessionId", sessionId},
            {"rms", level.rms},
            {"peak", level.peak},
            {"isSpeech", level.isSpeech},
            {"elapsedMs", level.elapsedMs}};
}

void SessionRecorder::writeLevelPayload(std::string& out, std::string_view sessionIdJson, const LevelPayload& level) {
    // Numbers as the library writes them: a 32-bit level is held as a double and written in the shortest
    // form that reads back as that double, a level that is not a number as null; keys in sorted order.
    char number[64];
    auto append = [&](double value) {
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
        out.append(number, nlohmann::detail::to_chars(number, number + sizeof number, value));
    };
    out.assign("{\"elapsedMs\":");
    out.append(number, std::to_chars(number, number + sizeof number, level.elapsedMs).ptr);
    out += level.isSpeech ? ",\"isSpeech\":true,\"localSessionId\":" : ",\"isSpeech\":false,\"localSessionId\":";
    out += sessionIdJson;
    out += ",\"peak\":";
    append(static_cast<double>(level.peak));
    out += ",\"rms\":";
    append(static_cast<double>(level.rms));
    out += '}';
}

// --- resets

void SessionRecorder::resetPipeline(SileroVad& vad) {
    runVoiceModel();  // the frames before the reset count with the model's state before it
    vad.reset();
    chunker_.reset();
    gate_.reset();
    level_.reset();
    processor_->reset();
    pendingSamples_.clear();
    pendingRaw_.clear();
    pendingMicRaw_.clear();
    pendingSystemRaw_.clear();
    systemBacklog_.clear();
}

void SessionRecorder::resetLevelers() {
    micFloor_.reset();
    micHumFilter_.reset();
    micSpeechBand_.reset();
    micLeveler_.reset();
    systemLeveler_.reset();
    echoCanceller_.reset();
    micHoldReleased_ = false;
}

// --- unprocessed audio

void SessionRecorder::openUnprocessedAudio(const std::string& localSessionId) {
    if (!storeUnprocessedAudio_) return;
    std::filesystem::path folder;
    try {
        folder = chunkWriter_.sessionDirectory(localSessionId) / "unprocessed";
    } catch (const std::exception& e) {
        log(std::string("recorder: could not open unprocessed microphone.wav: ") + e.what());
        log(std::string("recorder: could not open unprocessed system.wav: ") + e.what());
        return;
    }
    auto open = [&](const char* fileName, std::unique_ptr<WavFileWriter>& writer) {
        try {
            writer = std::make_unique<WavFileWriter>(folder / fileName);
        } catch (const std::exception& e) {
            writer.reset();
            log(std::string("recorder: could not open unprocessed ") + fileName + ": " + e.what());
        }
    };
    open("microphone.wav", unprocessedMicrophone_);
    open("system.wav", unprocessedSystem_);
}

void SessionRecorder::storeUnprocessed(std::span<const int16_t> input, std::unique_ptr<WavFileWriter>& writer,
                                       const char* fileName) {
    if (!writer) return;
    try {
        writer->append(input);
    } catch (const std::exception& e) {
        log(std::string("recorder: stopped writing unprocessed ") + fileName + ": " + e.what());
        writer->close();
        writer.reset();
    }
}

// --- the level summary of the health and end lines

std::string SessionRecorder::levelSummary() const {
    NoiseCancellation setting = processor_->level();
    NoiseCancellation::DbRange limits = setting.micThresholdLimitsDb();
    char floorDb[32];
    std::snprintf(floorDb, sizeof floorDb, "%.1f", static_cast<double>(micFloor_.floorDb()));
    std::string mode = microphone_ ? std::string(rawValue(microphone_->mode())) : "none";
    std::string s;
    s += "micRms=" + micLevel_.rmsDb() + " micPeak=" + micLevel_.peakDb() + " preFloorRms=" + preFloorLevel_.rmsDb() + " ";
    s += "preFloorPeak=" + preFloorLevel_.peakDb() + " floor=" + LevelStats::db(setting.speechFloorRms()) + " ";
    s += "aboveFloor=" + std::to_string(framesAboveFloor_) + "/" + std::to_string(recordedSamples_ / 1024) +
         " micKept=" + std::to_string(micKeptFrames_) + " systemKept=" + std::to_string(systemKeptFrames_) + " ";
    s += std::string("micFloor=") + floorDb + "dBFS ";
    s += "micThreshold=" + LevelStats::db(micFloor_.threshold(limits.lower, limits.upper)) + " ";
    s += "vadSpeech=" + std::to_string(vadSpeechFrames_) + " ";
    s += "micMode=" + mode + " micGainDb=" + LevelStats::db(micLeveler_.gain()) + " ";
    s += "systemGainDb=" + LevelStats::db(systemLeveler_.gain()) + " callAudioMs=" + std::to_string(callAudioMs_) + " ";
    s += echoCanceller_.diagnostics();
    return s;
}

}  // namespace pill
