// Getting working capture and keeping it working: the microphone permission and probe, the bounded
// system-audio start, the restarts, the 1 s watchdog and the reaction to a wake from sleep.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include "Platform/Semaphore.h"
#include "Services/Audio/AudioCaptureError.h"
#include "Services/LogText.h"
#include "Services/Recording/SessionRecorder.h"
#include "Services/Recording/StartGate.h"

namespace pill {

namespace {

constexpr int64_t kPermissionWaitMs = 6000;
// How long a start waits for the audio server's names before its probe. A server that accepts and never
// answers holds each look-up for its connection's own time-out (5 s); the probe that follows finds out
// as much in its own bounded steps.
constexpr int64_t kServerLookUpWaitMs = 2000;
constexpr double kMicStartTimeoutSeconds = 4.0;
constexpr double kSignalWaitSeconds = 3.0;
constexpr uint64_t kZeroBufferLimit = 8;
// How long the recorder waits to hear whether a source is muted: a local server answers within a
// millisecond, and one that does not answer in this time says nothing (not muted).
constexpr int64_t kMuteQueryTimeoutMs = 500;
constexpr int64_t kSystemStartWaitMs = 4000;
constexpr int64_t kSystemRestartFirstMs = 2000;
// How long a new system capture may take to hand over its first buffer. A new record stream on the
// output's monitor gets its first data when the output next renders, and an output that no player asks
// for low latency renders up to 2 s ahead (PulseAudio's largest output buffer): the stream is alive but
// silent for up to 2 s, longer on a busy machine. Restarting it then loses what it was about to deliver.
constexpr int64_t kSystemFirstBufferMs = 4000;
constexpr int64_t kSystemRestartMaxMs = 30000;
constexpr int64_t kWatchdogIntervalMs = 1000;
// A watchdog tick this long after the previous one finds that the recorder did not run in between: the
// process was stopped or frozen (around a suspend, in a paused machine), or its queue held that long.
constexpr int64_t kWatchdogLateMs = 2 * kWatchdogIntervalMs;

const char* kMicStalledWithComputerAudio =
    "The microphone stopped responding. Only computer audio is being recorded.";
const char* kMicStalledNothingRecorded =
    "Your computer's audio isn't responding, so nothing is being recorded. Stop, restart your computer, and record "
    "again.";
const char* kSystemPermissionMissing =
    "Pendrik can't record computer audio. Allow it in System Settings \u2192 Privacy & Security \u2192 Screen & "
    "System Audio Recording \u2192 System Audio Recording Only.";
const char* kSystemStalled =
    "Computer audio isn't being captured right now. The microphone is still recording, and Pendrik keeps trying.";

}  // namespace

// --- the mode memory, keyed by device and audio server

SessionRecorder::ServerNames SessionRecorder::lookUpServerNames(bool wantDevice,
                                                               const std::optional<std::string>& label) {
    ServerNames names;
    if (audioServer_) names.server = *audioServer_;
    const bool wantServer = !audioServer_;
    if (!wantDevice && !wantServer) return names;
    // Shared with the look-up, which may outlive the wait.
    struct Answer {
        std::mutex mutex;
        std::optional<std::string> device;
        std::optional<std::string> server;
    };
    auto answer = std::make_shared<Answer>();
    waitForCompletion(clock_, kServerLookUpWaitMs, [&](std::function<void()> done) {
        background_.async([captures = captures_, answer, wantDevice, wantServer, label, done] {
            if (wantDevice) {
                std::string device = captures->resolvedDeviceName(label);
                std::lock_guard<std::mutex> g(answer->mutex);
                answer->device = std::move(device);
            }
            if (wantServer) {
                std::string server = captures->audioServerIdentity();
                std::lock_guard<std::mutex> g(answer->mutex);
                answer->server = std::move(server);
            }
            done();
        });
    });
    std::lock_guard<std::mutex> g(answer->mutex);
    if (answer->device) names.device = *answer->device;
    if (answer->server) audioServer_ = names.server = *answer->server;
    if ((wantDevice && !answer->device) || (wantServer && !answer->server)) {
        log("recorder: audio server did not answer in " + secondsText(kServerLookUpWaitMs / 1000.0) +
            "s; going on with " + (wantDevice ? "device=" + names.device + " " : std::string()) +
            "server=" + names.server);
    }
    return names;
}

MicrophoneModeMemory SessionRecorder::modeMemory() {
    return MicrophoneModeMemory(defaults_, lookUpServerNames(false, std::nullopt).server);
}

// --- microphone permission

bool SessionRecorder::ensureMicrophonePermission() {
    switch (access_->microphonePermission()) {
        case RecorderPermission::granted: return true;
        case RecorderPermission::denied: return false;
        case RecorderPermission::undecided: break;
    }
    struct Answer {
        explicit Answer(Clock& clock) : done(clock) {}
        Semaphore done;
        std::atomic<bool> granted{false};
    };
    auto answer = std::make_shared<Answer>(clock_);
    access_->requestMicrophoneAccess([answer](bool granted) {
        answer->granted = granted;
        answer->done.signal();
    });
    if (!answer->done.wait(kPermissionWaitMs)) return false;
    return answer->granted;
}

// --- one microphone capture

std::shared_ptr<CaptureInbox> SessionRecorder::startMicrophone(const std::shared_ptr<MicrophoneCapturing>& capture,
                                                              const std::optional<std::string>& deviceLabel) {
    auto inbox = std::make_shared<CaptureInbox>(arrivals_);
    micDropsReported_ = 0;
    // Capture thread: copy into the preallocated inbox, nothing else.
    capture->start(deviceLabel, kMicStartTimeoutSeconds, [inbox](std::span<const uint8_t> pcm) { inbox->push(pcm); });
    std::weak_ptr<SessionRecorder> weakSelf = weak_from_this();
    std::weak_ptr<SerialQueue> weakQueue = queue_;
    std::weak_ptr<MicrophoneCapturing> weakCapture = capture;
    capture->setOnCaptureLost([weakSelf, weakQueue, weakCapture](const std::exception& e) {
        auto queue = weakQueue.lock();
        if (!queue) return;
        queue->async([weakSelf, weakCapture, error = std::string(e.what())] {
            auto self = weakSelf.lock();
            auto capture = weakCapture.lock();
            if (!self || !capture || capture != self->microphone_ || self->state_ == State::idle) return;
            self->log("recorder: mic capture lost (" + error + "); watchdog will rebuild it");
        });
    });
    return inbox;
}

// --- taking the buffers in

void SessionRecorder::startCapturePoll() {
    if (capturePoll_) return;
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    capturePoll_ = queue_->scheduleRepeating(kCapturePollMs, kCapturePollMs, kCapturePollMs / 2, [weak] {
        if (auto self = weak.lock()) self->takeCaptureBuffers();
    });
}

void SessionRecorder::takeCaptureBuffers() {
    // Only the current captures' inboxes are read: a replaced or abandoned capture never feeds the mix.
    // The two streams are taken in as they arrived, so that the echo canceller pairs them as it would
    // have at each arrival, and only what had arrived when the take began: captures that keep pushing
    // cannot hold the queue here.
    const uint64_t end = arrivals_->count.load(std::memory_order_acquire);
    for (;;) {
        // Local references, since a buffer may end the session (and drop the inboxes) while one is read.
        auto system = systemInbox_;
        auto mic = micInbox_;
        // The arrival of each inbox's oldest buffer, `end` when it has none to take.
        auto next = [end](const std::shared_ptr<CaptureInbox>& inbox) {
            const auto arrival = inbox ? inbox->oldestArrival() : std::nullopt;
            return arrival ? std::min(*arrival, end) : end;
        };
        const uint64_t systemNext = next(system);
        const uint64_t micNext = next(mic);
        if (systemNext == end && micNext == end) break;
        if (systemNext < micNext) {
            system->takeOldest([this](std::span<const uint8_t> pcm, int64_t arrivalMs) {
                samples(pcm.data(), pcm.size(), scratch_.input);
                bufferSystemAudio(scratch_.input, arrivalMs);
            });
        } else {
            mic->takeOldest([this](std::span<const uint8_t> pcm, int64_t arrivalMs) {
                samples(pcm.data(), pcm.size(), scratch_.input);
                ingestMicrophone(scratch_.input, arrivalMs);
            });
        }
    }
    // The voice model is not run here: its frames wait for a full batch (see runVoiceModel()).
    // Audio lost because an inbox was full is never silent.
    auto report = [this](const std::shared_ptr<CaptureInbox>& inbox, uint64_t& reported, const char* what) {
        if (!inbox || inbox->dropped() <= reported) return;
        log(std::string("recorder: ") + what + " buffers dropped while the recorder was busy: " +
            std::to_string(inbox->dropped() - reported));
        reported = inbox->dropped();
    };
    report(micInbox_, micDropsReported_, "mic");
    report(systemInbox_, systemDropsReported_, "system audio");
}

void SessionRecorder::takeInBeforeEnding() {
    if (state_ != State::recording) return;
    // What waits is taken in first, as the buffers it was, with their arrival times: a queue that was held
    // up may have a second of both streams waiting, which says the microphone kept delivering.
    takeCaptureBuffers();
    if (state_ != State::recording) return;  // the take ended the session
    // Then what a voice-processed microphone holds back, the last half second it captured: that belongs
    // before the end as well. It comes at once, its end captured just now, so its arrival would set the
    // canceller's microphone clock half a second early and move the system audio beside it, and would tell
    // the watchdog that the microphone delivers: neither looks at what comes from here on. While the
    // system audio carries the recording, the microphone let its hold out when the system audio took over
    // (takeInHeldMicrophone()) and has delivered nothing since.
    if (microphone_ && !systemDriving_) {
        microphone_->releaseHeld(kMicHoldWaitMs);
        micHoldReleased_ = true;
        takeCaptureBuffers();
    }
    emptyEchoCanceller();  // nothing to do when a take ended the session
}

// --- the probe: the first mode that delivers a real signal

std::shared_ptr<MicrophoneCapturing> SessionRecorder::openMicrophone(const std::optional<std::string>& deviceLabel,
                                                                     bool removeSpeakerEcho,
                                                                     std::shared_ptr<CaptureInbox>& inbox) {
    const ServerNames names = lookUpServerNames(true, deviceLabel);
    const std::string& device = names.device;
    MicrophoneModeMemory memory(defaults_, names.server);
    std::optional<MicrophoneMode> remembered = memory.mode(device);
    bool vpFailed = memory.voiceProcessingFailed(device);
    bool removes = processor_->level().removesNoise();

    using M = MicrophoneMode;
    bool rawFirst;
    if (removeSpeakerEcho) {
        rawFirst = vpFailed;
    } else {
        rawFirst = !removes || remembered == M::raw;
    }
    const M modes[2] = {rawFirst ? M::raw : M::voiceProcessing, rawFirst ? M::voiceProcessing : M::raw};

    std::exception_ptr lastError =
        std::make_exception_ptr(AudioCaptureError::noInputFormat());
    std::vector<std::string> attempts;
    bool zerosSeen = false;
    bool rethrow = false;
    for (int i = 0; i < 2; ++i) {
        M m = modes[i];
        bool last = i == 1;
        std::string name(rawValue(m));
        auto capture = captures_->makeMicrophone(m);
        int64_t t0 = nowMs();
        try {
            inbox = startMicrophone(capture, deviceLabel);
        } catch (const AudioCaptureError& e) {
            if (e.kind() == AudioCaptureError::Kind::permissionDenied) throw;
            log("recorder: mic probe mode=" + name + " could not start: " + e.what());
            attempts.push_back(name + ": " + e.what());
            lastError = std::current_exception();
            continue;
        } catch (const std::exception& e) {
            log("recorder: mic probe mode=" + name + " could not start: " + e.what());
            attempts.push_back(name + ": " + e.what());
            lastError = std::current_exception();
            continue;
        }
        MicrophoneProbe probe = capture->waitForSignal(kSignalWaitSeconds, kZeroBufferLimit);
        int64_t elapsed = nowMs() - t0;
        if (probe.kind == MicrophoneProbe::Kind::signal) {
            log("recorder: mic probe mode=" + name + " device=" + device + " signal in " + std::to_string(elapsed) +
                "ms (remembered=" + (remembered ? std::string(rawValue(*remembered)) : std::string("none")) + ")");
            if (!(m == M::raw && !removes)) memory.remember(m, device);
            resetLevelers();
            return capture;
        }
        std::string reason;
        if (probe.kind == MicrophoneProbe::Kind::zeros) {
            reason = "only zeros in " + std::to_string(probe.buffers) + " buffers";
            // A source muted at the server (a mic-mute key) gives exact zeros in either mode: the mode is not
            // at fault, and the signal comes once the user unmutes it.
            if (capture->sourceMuted(kMuteQueryTimeoutMs)) {
                log("recorder: mic probe mode=" + name + " device=" + device + " " + reason + " after " +
                    std::to_string(elapsed) + "ms; the source is muted, keeping mode=" + name);
                return capture;
            }
            zerosSeen = true;
            rethrow = true;
        } else {
            reason = "no buffers";
        }
        attempts.push_back(name + ": " + reason);
        if (m == M::voiceProcessing) memory.rememberVoiceProcessingFailed(device);
        log("recorder: mic probe mode=" + name + " device=" + device + " " + reason + " after " +
            std::to_string(elapsed) + "ms" + (last ? "" : "; trying next mode"));
        if (zerosSeen && last) {
            log("recorder: keeping mode=" + name + "; the watchdog takes over");
            return capture;
        }
        if (last) rethrow = false;
        capture->setOnCaptureLost(nullptr);
        capture->stop();
    }
    std::string message = "no microphone mode delivered audio (";
    for (size_t i = 0; i < attempts.size(); ++i) message += (i ? "; " : "") + attempts[i];
    message += ")";
    log("recorder: macOS audio not responding: " + message);
    if (rethrow) std::rethrow_exception(lastError);
    throw AudioCaptureError::unresponsive(message);
}

// --- system audio

std::pair<bool, std::string> SessionRecorder::startSystemAudio(OutputLookUp lookUp) {
    if (!systemAudioSupported_) return {false, "unsupported"};
    RecorderPermission permission = access_->systemAudioPermission();
    if (permission != RecorderPermission::granted) {
        std::string text = "denied";
        if (permission == RecorderPermission::undecided) {
            access_->requestSystemAudioPermissionIfUndecided();
            text = "unknown";
        }
        log("recorder: system audio permission " + text + "; recording microphone only");
        return {false, text};
    }
    std::shared_ptr<SystemAudioCapturing> capture;
    try {
        capture = captures_->makeSystemAudio();
    } catch (const std::exception& e) {
        // The system refused the capture its thread: the microphone records on, as when the start fails.
        log(std::string("recorder: system audio unavailable, recording microphone only: ") + e.what());
        return {false, "authorized"};
    }
    auto gate = std::make_shared<StartGate>(clock_);
    std::weak_ptr<SessionRecorder> weakSelf = weak_from_this();
    std::weak_ptr<SerialQueue> weakQueue = queue_;
    std::weak_ptr<SystemAudioCapturing> weakCapture = capture;

    auto inbox = std::make_shared<CaptureInbox>(arrivals_);
    // Capture thread: copy into the preallocated inbox, nothing else.
    PCMHandler onPCM = [inbox](std::span<const uint8_t> pcm) { inbox->push(pcm); };
    std::function<void()> onReconfigure = [weakSelf, weakQueue, weakCapture] {
        auto queue = weakQueue.lock();
        if (!queue) return;
        queue->async([weakSelf, weakCapture] {
            auto self = weakSelf.lock();
            auto capture = weakCapture.lock();
            if (!self || !capture || capture != self->systemAudio_ || self->state_ == State::idle) return;
            // The output went away or changed: the server names the next one at once, or shortly.
            self->restartSystemAudio("output device or sample rate changed", OutputLookUp::awaitNext);
        });
    };
    background_.async([capture, gate, lookUp, onPCM = std::move(onPCM), onReconfigure = std::move(onReconfigure)] {
        try {
            capture->start(onPCM, onReconfigure, lookUp);
        } catch (const std::exception& e) {
            capture->stop();
            gate->finish({false, e.what()});
            return;
        }
        if (!gate->finish({true, {}})) capture->stop();  // the recorder gave up waiting
    });
    std::optional<StartGate::Result> result = gate->wait(kSystemStartWaitMs);
    if (!result) {
        log("recorder: system audio start did not finish in " + secondsText(kSystemStartWaitMs / 1000.0) +
            "s; recording microphone only");
        return {false, "authorized"};
    }
    if (!result->ok) {
        log("recorder: system audio unavailable, recording microphone only: " + result->error);
        return {false, "authorized"};
    }
    systemAudio_ = capture;
    systemInbox_ = inbox;
    systemAwaitingFirstBuffer_ = true;
    systemDropsReported_ = 0;
    return {true, "authorized"};
}

void SessionRecorder::stopSystemAudioAsync() {
    if (!systemAudio_) return;
    background_.async([capture = systemAudio_] { capture->stop(); });
}

std::string SessionRecorder::systemAudioDiagnostics() const {
    return systemAudio_ ? systemAudio_->diagnostics() : "none";
}

std::string SessionRecorder::microphoneDiagnostics() const {
    return microphone_ ? microphone_->diagnostics() : "none";
}

// --- restarts

void SessionRecorder::restartMicrophone(const std::string& reason) {
    // What the old capture captured, what it and the canceller still hold back of it included, is part of
    // the recording: take it in and let it out before the capture and the canceller start over.
    takeInBeforeEnding();
    if (state_ != State::recording) return;  // a chunk it completed ended the session
    micRestarts_ += 1;
    MicrophoneMode next = MicrophoneMode::raw;
    if (micRestarts_ == 1) next = microphone_ ? microphone_->mode() : MicrophoneMode::voiceProcessing;
    log("recorder: mic restart #" + std::to_string(micRestarts_) + " (" + reason + ") before[" +
        microphoneDiagnostics() + "] next=" + std::string(rawValue(next)));
    if (microphone_) {
        microphone_->setOnCaptureLost(nullptr);
        microphone_->stop();
        microphone_.reset();
    }
    micInbox_.reset();
    micStartedMs_ = nowMs();
    micHasSignal_ = false;
    micMutedSaid_ = false;
    resetLevelers();
    try {
        // Making the capture can fail too (the system refuses its thread): as a start that fails.
        microphone_ = captures_->makeMicrophone(next);
        micInbox_ = startMicrophone(microphone_, deviceLabel_);
        // The start holds the queue for as long as the server takes (up to its time-out), and the
        // watchdog's tick comes right after it: the new capture's time is counted from when it runs.
        const int64_t started = nowMs();
        micStartingMs_ += started - micStartedMs_;
        micStartedMs_ = started;
    } catch (const std::exception& e) {
        microphone_.reset();
        log("recorder: mic restart #" + std::to_string(micRestarts_) + " mode=" + std::string(rawValue(next)) +
            " failed: " + e.what());
    }
}

void SessionRecorder::restartSystemAudio(const std::string& reason, OutputLookUp lookUp) {
    // What the old capture delivered up to now is part of the recording: take it in before its inbox goes.
    takeCaptureBuffers();
    if (state_ == State::idle) return;  // the take ended the session
    systemRestarts_ += 1;
    log("recorder: system audio restart #" + std::to_string(systemRestarts_) + " (" + reason + ") tap[" +
        systemAudioDiagnostics() + "]");
    stopSystemAudioAsync();
    systemAudio_.reset();
    systemInbox_.reset();
    auto [started, permission] = startSystemAudio(lookUp);
    if (!started) {
        log("recorder: system audio restart #" + std::to_string(systemRestarts_) + " failed (permission=" +
            permission + ")");
    }
}

// --- health

void SessionRecorder::resetCaptureHealth() {
    runVoiceModel();  // frames taken in before the reset are not counted after it
    int64_t now = nowMs();
    sessionStartMs_ = lastMicMs_ = lastSystemMs_ = systemWatchMs_ = micStartedMs_ = now;
    micStartingMs_ = 0;
    systemRestartIntervalMs_ = kSystemRestartFirstMs;
    micHasSignal_ = false;
    micMutedSaid_ = false;
    resetLevelers();
    callAudioMs_ = micSamplesReceived_ = systemDrivenSamples_ = 0;
    systemDriving_ = false;
    micRestarts_ = systemRestarts_ = 0;
    reportedMicStall_ = reportedSystemStall_ = healthLogged_ = false;
    micLevel_ = LevelStats{};
    preFloorLevel_ = LevelStats{};
    framesAboveFloor_ = micKeptFrames_ = systemKeptFrames_ = vadSpeechFrames_ = 0;
}

void SessionRecorder::startWatchdog() {
    stopWatchdog();
    std::weak_ptr<SessionRecorder> weak = weak_from_this();
    watchdogTickMs_ = nowMs();
    watchdog_ = queue_->scheduleRepeating(kWatchdogIntervalMs, kWatchdogIntervalMs, 100, [weak] {
        if (auto self = weak.lock()) {
            self->checkCaptureHealth();
            // From the tick's end: a start that the tick itself waited for is no time the recorder stood still.
            self->watchdogTickMs_ = self->nowMs();
        }
    });
}

void SessionRecorder::stopWatchdog() {
    watchdog_.cancel();
    watchdog_ = QueueTimer();
}

bool SessionRecorder::captureHealthJudgementDue() const {
    const int64_t now = nowMs();
    if (!healthLogged_ && now - sessionStartMs_ >= 3000) return true;
    if (now - lastMicMs_ - micStartingMs_ >= (static_cast<int64_t>(micRestarts_) + 1) * 2000 &&
        now - micStartedMs_ >= 2000) {
        return true;
    }
    if (!micHasSignal_ && now - micStartedMs_ >= 2000) return true;
    if (!systemAudioExpected_) {
        return systemAudioAsked_ && !systemSupportAsking_ && now - systemWatchMs_ >= kSystemRestartFirstMs;
    }
    // Expected but not running: every tick may restart it or report its absence.
    return !systemAudio_ || now - systemWatchMs_ >= systemWatchLimitMs();
}

int64_t SessionRecorder::systemWatchLimitMs() const {
    return systemAwaitingFirstBuffer_ ? std::max(systemRestartIntervalMs_, kSystemFirstBufferMs)
                                      : systemRestartIntervalMs_;
}

void SessionRecorder::checkCaptureHealth() {
    if (state_ != State::recording || !sessionId_) return;
    // After a standstill the audio server still holds what the captures captured meanwhile, and hands it
    // over only once their threads run again, often after this overdue tick. Judged now, the captures
    // would look silent for the whole standstill, and a restart would throw away what the server holds.
    // So this tick takes in what waits and counts the captures' time from now; the next one judges.
    if (const int64_t sincePrevious = nowMs() - watchdogTickMs_; sincePrevious > kWatchdogLateMs) {
        takeCaptureBuffers();
        if (state_ != State::recording) return;  // the take ended the session
        const int64_t now = nowMs();
        // Through micStartingMs_, not lastMicMs_: the system audio's buffers are lined up by the latter.
        micStartingMs_ = now - lastMicMs_;
        micStartedMs_ = systemWatchMs_ = now;
        log("recorder: watchdog ran " + std::to_string(sincePrevious) +
            "ms after its previous tick; judging the captures from now");
        return;
    }
    // Judge the captures by what they delivered, not by what the recorder had taken in: a queue held up
    // on a busy machine (a slow write, little CPU) leaves buffers waiting, and this tick may come due
    // before the take that would have read them. Buffers waiting only make the captures look older
    // than they are, so while nothing is due even on what was taken in, nothing is taken in here: the
    // level ticks do it, and a take of its own every second would cost the road another cold start.
    if (!captureHealthJudgementDue()) return;
    takeCaptureBuffers();
    if (state_ != State::recording) return;  // the take ended the session
    int64_t now = nowMs();

    if (!healthLogged_ && now - sessionStartMs_ >= 3000) {
        healthLogged_ = true;
        runVoiceModel();  // counted in the line
        log("recorder: health " + *sessionId_ + " after 3s micAudioMs=" +
            std::to_string(micSamplesReceived_ * 1000 / 16000) + " systemSamples=" +
            std::to_string(systemSamplesReceived_) + " frames=" + std::to_string(recordedSamples_ / 1024) +
            " systemExpected=" + boolText(systemAudioExpected_) + " " + levelSummary() + " mic[" +
            microphoneDiagnostics() + "] tap[" + systemAudioDiagnostics() + "]");
    }

    int64_t sinceBuffer = now - lastMicMs_;
    // What the current capture is judged by: the time its start took is not silence of it.
    int64_t silence = sinceBuffer - micStartingMs_;
    int64_t limit = (static_cast<int64_t>(micRestarts_) + 1) * 2000;
    // A capture is silent only once it has had its own 2 s: a wake's rebuild, which sets the count back,
    // would else be judged by the silence before it, and restarted again every second.
    bool noBuffers = silence >= limit && now - micStartedMs_ >= 2000;
    bool onlyZeros = !micHasSignal_ && sinceBuffer <= 499 && now - micStartedMs_ >= 2000;
    // Zeros from a source muted at the server are the user's choice, not a fault: no restart and no report,
    // and once it is unmuted the signal comes.
    if (onlyZeros && microphone_ && microphone_->sourceMuted(kMuteQueryTimeoutMs)) {
        onlyZeros = false;
        if (!micMutedSaid_) {
            micMutedSaid_ = true;
            log("recorder: mic muted at its source (only zero samples for " + std::to_string(now - micStartedMs_) +
                "ms); waiting for it to be unmuted");
        }
    } else if (onlyZeros) {
        micMutedSaid_ = false;
    }
    if (noBuffers || onlyZeros) {
        if (micRestarts_ <= 2) {
            restartMicrophone(noBuffers ? "no audio for " + std::to_string(sinceBuffer) + "ms"
                                        : "only zero samples for " + std::to_string(now - micStartedMs_) + "ms");
        } else if (!reportedMicStall_) {
            reportedMicStall_ = true;
            bool computerAudio = systemAudioExpected_ && now - lastSystemMs_ <= 1999;
            emitError("MIC_STALLED", computerAudio ? kMicStalledWithComputerAudio : kMicStalledNothingRecorded, false);
        }
    }
    if (state_ != State::recording) return;  // the restart's take ended the session

    if (!systemAudioExpected_) {
        if (systemAudioAsked_) askWhetherSystemAudioIsSupported();
        return;
    }
    if (systemAudio_) {
        if (now - systemWatchMs_ >= systemWatchLimitMs()) {
            int64_t previous = systemWatchMs_;
            systemWatchMs_ = now;
            systemRestartIntervalMs_ = std::min(2 * systemRestartIntervalMs_, kSystemRestartMaxMs);
            restartSystemAudio("no buffers for " + std::to_string(now - previous) + "ms", OutputLookUp::once);
        }
    } else {
        if (now - systemWatchMs_ >= 2000) {
            systemWatchMs_ = now;
            if (systemAudioSupported_ && access_->systemAudioPermission() == RecorderPermission::granted) {
                // Once: an output that did not come for the restart after its loss may never come, and
                // a wait on every try would hold the queue that long every 2 s.
                restartSystemAudio("not running", OutputLookUp::once);
            }
        }
        if (!systemAudio_) reportSystemAudioMissing();
    }
}

void SessionRecorder::reportSystemAudioMissing() {
    if (reportedSystemStall_) return;
    if (!systemAudioSupported_ || access_->systemAudioPermission() != RecorderPermission::granted) {
        reportedSystemStall_ = true;
        emitError("SYSTEM_AUDIO_PERMISSION_MISSING", kSystemPermissionMissing, false);
    } else if (systemRestarts_ >= 3) {
        reportedSystemStall_ = true;
        emitError("SYSTEM_AUDIO_STALLED", kSystemStalled, false);
    }
}

void SessionRecorder::askWhetherSystemAudioIsSupported() {
    const int64_t now = nowMs();
    if (systemSupportAsking_ || now - systemWatchMs_ < kSystemRestartFirstMs) return;
    systemWatchMs_ = now;
    systemSupportAsking_ = true;
    const uint64_t question = ++systemSupportQuestion_;
    // The answer takes a connection to the audio server, which may take its whole time-out: the queue
    // does not wait for it. A missing output is not reported while it lasts: the start's reply already
    // said "unsupported", and the report of missing system audio sends the user to a privacy setting
    // that does not exist here and would change nothing.
    std::weak_ptr<SessionRecorder> weakSelf = weak_from_this();
    std::weak_ptr<SerialQueue> weakQueue = queue_;
    background_.async([captures = captures_, weakSelf, weakQueue, question] {
        const bool supported = captures->systemAudioSupported();
        auto queue = weakQueue.lock();
        if (!queue) return;
        queue->async([weakSelf, question, supported] {
            if (auto self = weakSelf.lock()) self->takeSystemAudioSupport(question, supported);
        });
    });
}

void SessionRecorder::takeSystemAudioSupport(uint64_t question, bool supported) {
    if (question != systemSupportQuestion_) return;  // asked for an earlier session
    systemSupportAsking_ = false;
    if (!supported || state_ == State::idle || !systemAudioAsked_ || systemAudioExpected_) return;
    systemAudioSupported_ = true;
    systemAudioExpected_ = true;
    log("recorder: system audio can be recorded now; starting it");
    // A start that fails leaves the watchdog to try again, as after any other failed start.
    startSystemAudio(OutputLookUp::once);
    systemWatchMs_ = nowMs();
}

void SessionRecorder::handleWakeOnQueue() {
    if (state_ != State::recording) return;
    log("recorder: Mac woke during recording; rebuilding capture");
    micRestarts_ = 0;
    systemRestarts_ = 0;
    restartMicrophone("wake");
    if (systemAudioExpected_) restartSystemAudio("wake", OutputLookUp::once);
}

}  // namespace pill
