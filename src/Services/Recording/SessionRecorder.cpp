// Sessions, operations, results and the end of a session.
#include "Services/Recording/SessionRecorder.h"

#include <charconv>
#include <cstdio>

#include "Platform/Semaphore.h"
#include "Services/Audio/AudioCaptureError.h"
#include "Services/HelperLog.h"
#include "Services/LogText.h"

namespace pill {

const char* SessionRecorder::text(State state) {
    switch (state) {
        case State::idle: return "idle";
        case State::recording: return "recording";
        case State::paused: return "paused";
    }
    return "idle";
}

// The recorder has to be owned by a shared_ptr: its operations take weak_from_this(), which is
// empty for an object without such an owner, and their blocks would then do nothing.
std::shared_ptr<SessionRecorder> SessionRecorder::create(Dependencies deps) {
    return std::shared_ptr<SessionRecorder>(new SessionRecorder(std::move(deps)));
}

// The background queue, the access object and the detector factory may be left out and get
// defaults here; the user defaults may not, as they are dereferenced at once. The processor built
// here only fills the member until startOnQueue() replaces it with one for the saved noise
// setting.
SessionRecorder::SessionRecorder(Dependencies deps)
    : clock_(deps.clock),
      background_(deps.background ? *deps.background : ConcurrentQueue::shared()),
      defaults_(*deps.defaults),
      captures_(std::move(deps.captures)),
      access_(deps.access ? std::move(deps.access) : std::make_shared<SystemRecorderAccess>()),
      log_(std::move(deps.log)),
      storeUnprocessedAudio_(deps.storeUnprocessedAudio),
      database_(deps.database),
      chunkWriter_(deps.chunkWriter),
      makeVad_(std::move(deps.makeVad)),
      processor_(std::make_unique<MergedAudioProcessor>(NoiseCancellation::noNoiseCancellation)),
      micLeveler_(LoudnessNormalizer::Config::microphone()),
      systemLeveler_(LoudnessNormalizer::Config::systemAudio()),
      queue_(std::make_shared<SerialQueue>("plovin-pill.recorder", deps.clock)) {
    // Only the factory is set here. The detector itself is built by a start, so that a failure to
    // build it fails that start and not the construction.
    if (!makeVad_) {
        makeVad_ = [] { return std::make_unique<SileroVad>(); };
    }
    voicePending_.reserve(kVoiceBatchFrames * kFrameSize);
    levelQueue_.reserve(kLevelQueueLimit + 1);
}

// Stops captures and timers only. It does not itself flush the chunker or mark the session as
// ended; that is the work of finishSession(), so stop() or stopSync() has to come first if the end
// of a recording is to be kept.
SessionRecorder::~SessionRecorder() {
    // Captures call back through weak references only; stopping them here ends their threads' work.
    if (microphone_) {
        // The handler goes first so that a capture ending through this stop cannot be reported as
        // lost.
        microphone_->setOnCaptureLost(nullptr);
        microphone_->stop();
    }
    stopSystemAudioAsync();
    levelTimer_.cancel();
    watchdog_.cancel();
    capturePoll_.cancel();
    // The last owner may let go inside one of our own blocks: the queue then ends once that block has
    // returned (see SerialQueue).
}

void SessionRecorder::log(const std::string& line) const {
    if (log_) {
        log_(line);
    } else {
        HelperLog::write(line);
    }
}

NoiseCancellation SessionRecorder::savedNoiseCancellation() const { return NoiseCancellation::saved(defaults_); }

void SessionRecorder::setOnEvent(EventHandler handler) {
    // emit() reads the handler on the queue, so it is replaced there too. The call waits for the
    // block, which makes the capture by reference valid and puts the new handler in place on
    // return.
    queue_->sync([&] { onEvent_ = std::move(handler); });
}

void SessionRecorder::setOnLevel(LevelHandler handler) {
    queue_->sync([&] { onLevel_ = std::move(handler); });
}

// --- public operations: each one block on the queue

void SessionRecorder::start(StartOptions options, std::function<void(Result<StartResult>)> completion) {
    // The queued block holds a weak reference, so waiting operations do not keep the recorder
    // alive. If it is gone when the block runs, the completion is not called at all. The other
    // operations follow the same pattern.
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    queue_->async([weak, options = std::move(options), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->startOnQueue(options);
        // Runs on the recorder's queue, so a slow completion holds up everything else queued
        // there.
        if (completion) completion(std::move(result));
    });
}

void SessionRecorder::pause(std::string localSessionId, std::function<void(Result<bool>)> completion) {
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    queue_->async([weak, id = std::move(localSessionId), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->pauseOnQueue(id);
        if (completion) completion(std::move(result));
    });
}

void SessionRecorder::resume(std::string localSessionId, std::function<void(Result<Nothing>)> completion) {
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    queue_->async([weak, id = std::move(localSessionId), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->resumeOnQueue(id);
        if (completion) completion(std::move(result));
    });
}

// Without an id the stop applies to whichever session is active.
void SessionRecorder::stop(std::optional<std::string> localSessionId,
                           std::function<void(Result<StopResult>)> completion) {
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    queue_->async([weak, id = std::move(localSessionId), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->stopOnQueue(id);
        if (completion) completion(std::move(result));
    });
}

void SessionRecorder::status(std::function<void(Status)> completion) {
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    // Taking its turn on the queue, the answer reflects the operations queued before it and never
    // a half-finished one.
    queue_->async([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (completion) completion(self->currentStatus());
    });
}

// Ends the session and waits for that, up to the given time. A timeout ends only the waiting; the
// block stays queued and still finishes the session. Called from the recorder's own queue it could
// only time out, since the block cannot begin until the caller returns.
void SessionRecorder::stopSync(double timeoutSeconds) {
    // Shared with the block, which may signal after a timed-out call has already returned.
    auto done = std::make_shared<Semaphore>(clock_);
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    queue_->async([weak, done] {
        if (auto self = weak.lock()) {
            // What the captures had already handed over is part of the recording.
            self->ending_ = true;
            self->takeInBeforeEnding();
            self->ending_ = false;
            // A chunk that fails during the take-in can already have ended the session; finishing
            // it again would emit a second session.ended.
            if (self->state_ != State::idle) self->finishSession("terminated");
        }
        done->signal();
    });
    // Fractions count: 1.5 s becomes 1500 ms.
    auto timeoutMs = static_cast<int64_t>(timeoutSeconds * 1000.0);
    if (!done->wait(timeoutMs)) {
        log("recorder: stopSync timed out after " + secondsText(timeoutSeconds) + "s");
    }
}

void SessionRecorder::handleWake() {
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->handleWakeOnQueue();
    });
}

// --- the operations on the queue

SessionRecorder::Result<SessionRecorder::StartResult> SessionRecorder::startOnQueue(const StartOptions& options) {
    // The checks run from the cheapest to undo onwards: permission, detector, directory and free
    // space come before the database row, and the microphone opens only after it. From the insert
    // on, a failed microphone start has to end the row again.
    if (state_ != State::idle) {
        // A repeated start for the running or paused session gets the first start's result back,
        // including its start time, and restarts nothing. A start for another session is refused.
        if (sessionId_ && *sessionId_ == options.localSessionId && currentStart_) {
            log("recorder: repeated start for running session " + options.localSessionId +
                "; reporting it as started");
            return *currentStart_;
        }
        return Failure{"SESSION_ACTIVE", "session " + sessionId_.value_or("?") + " is " + text(state_)};
    }
    if (!ensureMicrophonePermission()) {
        return Failure{"MIC_PERMISSION_DENIED", "microphone access not granted to the helper"};
    }
    // Built by the first start that gets this far and kept for later sessions. If the factory
    // throws, vad_ stays empty and the next start tries again.
    if (!vad_) {
        try {
            vad_ = makeVad_();
        } catch (const std::exception& e) {
            return Failure{"AUDIO_START_FAILED", std::string("VAD initialisation failed: ") + e.what()};
        }
    }
    try {
        chunkWriter_.prepareSession(options.localSessionId);
    } catch (const std::exception& e) {
        return Failure{"DISK_ERROR", e.what()};
    }
    try {
        int64_t available = chunkWriter_.availableBytes();
        // Exactly kMinimumFreeBytes is still enough. The ChunkWriterError is built only for its
        // text and is not thrown.
        if (available < kMinimumFreeBytes) {
            return Failure{"DISK_ERROR", ChunkWriterError::diskFull(available).what()};
        }
    } catch (const std::exception& e) {
        return Failure{"DISK_ERROR", e.what()};
    }
    try {
        database_.insertSession(options.localSessionId, options.workspaceId, options.userOid, options.startTime);
    } catch (const std::exception& e) {
        return Failure{"DB_ERROR", e.what()};
    }
    try {
        // Numbering goes on from the highest serial stored for this session id, so chunks already
        // stored under it keep their numbers to themselves.
        serial_ = database_.maxChunkSerial(options.localSessionId);
    } catch (const std::exception& e) {
        return Failure{"DB_ERROR", e.what()};
    }
    // A fresh processor takes up the setting as saved now and carries no noise estimate or gain
    // over from the session before.
    processor_ = std::make_unique<MergedAudioProcessor>(savedNoiseCancellation());

    // Opened into locals, so that a failed start leaves the members untouched.
    std::shared_ptr<MicrophoneCapturing> mic;
    std::shared_ptr<CaptureInbox> micInbox;
    try {
        mic = openMicrophone(options.deviceLabel, !options.systemAudio, micInbox);
    } catch (const std::exception& e) {
        // The row was inserted above, so without this update a failed start would leave it looking
        // like an open session.
        try {
            database_.updateSessionStatus(options.localSessionId, LocalStoreDatabase::SessionStatus::ended,
                                          epochMs());
        } catch (const std::exception&) {
            // The start fails either way; the row is ended at the next launch.
        }
        // Null for an exception of another type, which then falls through to AUDIO_START_FAILED.
        auto* captureError = dynamic_cast<const AudioCaptureError*>(&e);
        if (captureError && captureError->kind() == AudioCaptureError::Kind::permissionDenied) {
            return Failure{"MIC_PERMISSION_DENIED", "microphone access not granted to the helper"};
        }
        if (captureError && captureError->kind() == AudioCaptureError::Kind::unresponsive) {
            // The probe's own summary, not the error's case-name form.
            return Failure{"AUDIO_UNRESPONSIVE", captureError->detail()};
        }
        return Failure{"AUDIO_START_FAILED", e.what()};
    }
    microphone_ = mic;
    micInbox_ = micInbox;
    startCapturePoll();

    bool started = false;
    std::string permission = "off";
    // System audio is optional: if it does not start, the session records the microphone alone,
    // and the caller learns of it from the result. The permission text stays "off" when system
    // audio was not asked for.
    if (options.systemAudio) {
        systemAudioSupported_ = captures_->systemAudioSupported();
        std::tie(started, permission) = startSystemAudio(OutputLookUp::once);
    }
    sessionId_ = options.localSessionId;
    openUnprocessedAudio(options.localSessionId);
    // Counters and pipeline are cleared before state_ turns to recording, so nothing of the
    // previous session enters this one. The stored-sample and system-audio totals are missing here
    // because finishSession() zeroes them.
    chunkCount_ = 0;
    recordedSamples_ = 0;
    resetPipeline(*vad_);
    deviceLabel_ = options.deviceLabel;
    // Stays true when system audio is supported but did not start. The test of the option is
    // needed because systemAudioSupported_ is refreshed only when system audio is asked for, and
    // may otherwise date from an earlier session.
    systemAudioExpected_ = options.systemAudio && (systemAudioSupported_ || started);
    // Unsupported now is not unsupported for the session: an output may come (the watchdog asks again).
    systemAudioAsked_ = options.systemAudio;
    ++systemSupportQuestion_;
    systemSupportAsking_ = false;
    resetCaptureHealth();
    state_ = State::recording;
    startLevelTimer();
    startWatchdog();
    // The captures are already running, so a failed status update is logged and the session goes
    // on.
    try {
        database_.updateSessionStatus(options.localSessionId, LocalStoreDatabase::SessionStatus::ongoing,
                                      std::nullopt);
    } catch (const std::exception& e) {
        log(std::string("recorder: could not mark session ongoing: ") + e.what());
    }
    log("recorder: started " + options.localSessionId + " systemAudio=" + boolText(started) +
        " permission=" + permission + " voiceProcessing=" + boolText(mic->voiceProcessing()) +
        " noiseCancellation=" + std::string(processor_->level().rawValue()) +
        " noiseSuppression=" + boolText(processor_->noiseSuppression()) + " serialFrom=" + std::to_string(serial_));
    currentStart_ = StartResult{started, permission, mic->voiceProcessing(), options.startTime};
    return *currentStart_;
}

// Takes in what has arrived, flushes the chunker and only then pauses. The value tells whether the
// flush stored a chunk; pausing a paused session gives false and changes nothing.
SessionRecorder::Result<bool> SessionRecorder::pauseOnQueue(const std::string& localSessionId) {
    if (auto failure = checkActive(localSessionId)) return *failure;
    if (state_ == State::paused) return false;
    // What the captures had already handed over belongs before the pause; a chunk it completes may fail
    // and end the session, and the pause then fails the same way.
    lastFatal_.reset();
    // lastFatal_ was cleared just before, so a failure found after this call belongs to this pause
    // and not to an earlier error.
    takeInBeforeEnding();
    if (state_ == State::idle) return lastFatal_.value_or(Failure{"NO_SESSION", "no active session"});
    // What is still waiting here is dropped, so that sound from before the pause is not joined to
    // sound from after the resume.
    pendingSamples_.clear();
    pendingRaw_.clear();
    pendingMicRaw_.clear();
    pendingSystemRaw_.clear();
    systemBacklog_.clear();
    bool stored = false;
    for (const auto& chunk : chunker_.flush()) {
        // An outcome that is neither stored nor failed changes nothing, so a pause can succeed and
        // still report false.
        ChunkOutcome outcome = handleChunk(chunk);
        if (outcome.kind == ChunkOutcomeKind::stored) {
            stored = true;
        } else if (outcome.kind == ChunkOutcomeKind::failed) {
            // The event has to go out before finishSession(), which clears the session id that
            // emitError() puts into it.
            emitError(outcome.code, outcome.message, true);
            finishSession(outcome.code);
            return Failure{outcome.code, outcome.message};
        }
    }
    state_ = State::paused;
    stopLevelTimer();
    startCapturePoll();  // what arrives while paused is still taken in, and dropped
    stopWatchdog();
    try {
        database_.updateSessionStatus(localSessionId, LocalStoreDatabase::SessionStatus::pause, std::nullopt);
    } catch (const std::exception& e) {
        log(std::string("recorder: could not mark session paused: ") + e.what());
    }
    return stored;
}

// Resuming a session that is already recording succeeds and changes nothing. Otherwise the paused
// sound is discarded and the pipeline and levellers are cleared before state_ changes; changing it
// earlier would let sound from the pause into the recording.
SessionRecorder::Result<SessionRecorder::Nothing> SessionRecorder::resumeOnQueue(const std::string& localSessionId) {
    if (auto failure = checkActive(localSessionId)) return *failure;
    if (state_ == State::recording) return Nothing{};
    // Buffers captured while paused are not recorded: taken in while still paused, they are dropped. So is
    // what a voice-processed microphone still holds back, the last half second of the pause.
    if (microphone_) microphone_->releaseHeld(kMicHoldWaitMs);
    takeCaptureBuffers();
    if (vad_) resetPipeline(*vad_);
    resetLevelers();
    // Both times move up to now, so that the pause does not count as a stretch without buffers.
    lastMicMs_ = lastSystemMs_ = nowMs();
    micStartingMs_ = 0;
    // The canceller starts over: if the microphone stays silent, the system audio takes the recording on
    // afresh from the resume, through the canceller, instead of from the backlog's last quarter second.
    systemDriving_ = false;
    state_ = State::recording;
    startLevelTimer();
    startWatchdog();
    try {
        database_.updateSessionStatus(localSessionId, LocalStoreDatabase::SessionStatus::ongoing, std::nullopt);
    } catch (const std::exception& e) {
        log(std::string("recorder: could not mark session ongoing: ") + e.what());
    }
    return Nothing{};
}

// Stopping while idle is not an error: the caller gets the result of the last session, whatever id
// it passed, so a repeated stop is answered like the first.
SessionRecorder::Result<SessionRecorder::StopResult> SessionRecorder::stopOnQueue(
    const std::optional<std::string>& localSessionId) {
    if (state_ == State::idle) return lastStop_;
    // A stop that arrives late for an earlier session must not end the one now running.
    if (localSessionId && sessionId_ && *localSessionId != *sessionId_) {
        return Failure{"SESSION_MISMATCH", "active session is " + *sessionId_};
    }
    // What the captures had already handed over is part of the recording.
    ending_ = true;
    // ending_ is set for the length of this call only. pauseOnQueue() makes the same call without
    // it, because there the session lives on.
    takeInBeforeEnding();
    ending_ = false;
    // If the take-in has ended the session, finishSession() has already filled lastStop_.
    if (state_ == State::idle) return lastStop_;
    return finishSession("stopped");
}

// Guards pause and resume; an empty result means go ahead. A paused session counts as active.
std::optional<SessionRecorder::Failure> SessionRecorder::checkActive(const std::string& localSessionId) const {
    if (state_ == State::idle || !sessionId_) return Failure{"NO_SESSION", "no active session"};
    if (*sessionId_ != localSessionId) return Failure{"SESSION_MISMATCH", "active session is " + *sessionId_};
    return std::nullopt;
}

SessionRecorder::Status SessionRecorder::currentStatus() const {
    // After a session has ended the id is empty, but chunkCount_ keeps that session's count until
    // the next start resets it.
    return Status{sessionId_, state_, chunkCount_, recordedDurationMs()};
}

// --- events and the end of a session

void SessionRecorder::emit(const std::string& name, nlohmann::json payload) {
    // The handler runs right here on the recorder's queue, so it should return quickly. Without a
    // handler the event is dropped.
    if (onEvent_) onEvent_(name, payload);
}

// The fatal flag only goes into the log and the event. Ending the session is left to the caller,
// which calls finishSession() afterwards.
void SessionRecorder::emitError(const std::string& code, const std::string& message, bool fatal) {
    log("recorder: error " + code + " fatal=" + boolText(fatal) + ": " + message);
    emit("session.error", {{"localSessionId", sessionId_.value_or("")},
                           {"code", code},
                           {"message", message},
                           {"fatal", fatal}});
}

// Ends the session in a fixed order: last chunks, captures, database row, report, and only then
// the clearing of the fields the report reads. Chunk and database failures are reported and passed
// over, so that the recorder still gets back to idle.
SessionRecorder::StopResult SessionRecorder::finishSession(const std::string& reason) {
    std::string id = sessionId_.value_or("");
    runVoiceModel();  // counted in the end line
    // A paused session was flushed when it paused, so only a recording one has chunks to hand
    // over.
    if (state_ == State::recording && !chunksStopped_) {
        for (const auto& chunk : chunker_.flush()) {
            ChunkOutcome outcome = handleChunk(chunk);
            // A failed chunk ends the flush and the chunks after it are dropped. Unlike in
            // pauseOnQueue() there is no call to finishSession(), as this is already it.
            if (outcome.kind == ChunkOutcomeKind::failed) {
                emitError(outcome.code, outcome.message, true);
                break;
            }
        }
    }
    stopCapture();
    chunker_.reset();
    try {
        database_.updateSessionStatus(id, LocalStoreDatabase::SessionStatus::ended, epochMs());
    } catch (const std::exception& e) {
        // Not fatal, because the session is ending anyway and session.ended still follows.
        emitError("DB_WRITE_FAILED", std::string("could not end session: ") + e.what(), false);
    }
    int64_t durationMs = recordedDurationMs();
    // Multiplying first keeps parts of a second: 8000 samples give 500 ms, where dividing first
    // would give 0.
    int64_t storedAudioMs = storedSamples_ * 1000 / 16000;
    int64_t micAudioMs = micSamplesReceived_ * 1000 / 16000;
    int64_t systemDrivenMs = systemDrivenSamples_ * 1000 / 16000;
    // The handler runs before state_ is idle, but a start() it calls is only queued and so runs
    // after the clearing below.
    emit("session.ended", {{"localSessionId", id},
                           {"chunkCount", chunkCount_},
                           {"durationMs", durationMs},
                           {"reason", reason},
                           {"systemAudioSamples", systemSamplesReceived_},
                           {"systemAudioPeak", systemPeak_},
                           {"storedAudioMs", storedAudioMs},
                           {"micAudioMs", micAudioMs},
                           {"systemDrivenMs", systemDrivenMs},
                           {"micRestarts", micRestarts_},
                           {"systemRestarts", systemRestarts_}});
    log("recorder: ended " + id + " chunks=" + std::to_string(chunkCount_) +
        " durationMs=" + std::to_string(durationMs) + " storedAudioMs=" + std::to_string(storedAudioMs) +
        " reason=" + reason + " micAudioMs=" + std::to_string(micAudioMs) +
        " systemSamples=" + std::to_string(systemSamplesReceived_) + " systemPeak=" + std::to_string(systemPeak_) +
        " systemDrivenMs=" + std::to_string(systemDrivenMs) + " micRestarts=" + std::to_string(micRestarts_) +
        " systemRestarts=" + std::to_string(systemRestarts_) + " " + levelSummary());
    // chunkCount_ and recordedSamples_ are not cleared here: lastStop_ still needs the count, and
    // the next start resets both.
    systemSamplesReceived_ = 0;
    systemPeak_ = 0;
    storedSamples_ = 0;
    chunksStopped_ = false;
    state_ = State::idle;
    sessionId_.reset();
    currentStart_.reset();
    lastStop_ = StopResult{chunkCount_, durationMs};
    return lastStop_;
}

// Stops the sources before emptying the buffers they fill. Each optional part is checked, so a
// session without a microphone or without unprocessed files passes through as well.
void SessionRecorder::stopCapture() {
    if (microphone_) {
        microphone_->setOnCaptureLost(nullptr);
        microphone_->stop();
        microphone_.reset();
    }
    micInbox_.reset();
    // Has to come while systemAudio_ is still set, since the next line gives up the recorder's
    // reference to the capture.
    stopSystemAudioAsync();
    systemAudio_.reset();
    systemInbox_.reset();
    capturePoll_.cancel();
    capturePoll_ = QueueTimer();
    systemBacklog_.clear();
    pendingSamples_.clear();
    pendingRaw_.clear();
    pendingMicRaw_.clear();
    pendingSystemRaw_.clear();
    stopLevelTimer();
    stopWatchdog();
    // Closed last, when the sources have been told to stop and the waiting samples are gone.
    if (unprocessedMicrophone_) unprocessedMicrophone_->close();
    if (unprocessedSystem_) unprocessedSystem_->close();
    unprocessedMicrophone_.reset();
    unprocessedSystem_.reset();
}

}  // namespace pill
