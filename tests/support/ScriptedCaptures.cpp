/*
 * Stands in for the microphone, the system audio and the factory that makes them, driven by
 * scripts and by calls from the test instead of a sound device. The factory uses up one script per
 * capture and keeps a shared pointer to what it made, so a test can fetch the capture and push
 * samples through the handler its start() stored. Handlers are copied under the object's mutex and
 * called after it is released, so they may call back into the capture. Condition variables let a
 * test hold a start, a look-up or a support check midway and see that it got there.
 */
#include "support/ScriptedCaptures.h"

#include <algorithm>
#include <chrono>

namespace pill::test {

namespace {
// Low byte first, whatever the host's byte order: 0x1234 becomes 34 12, and -2 (0xFFFE) becomes FE
// FF.
std::vector<uint8_t> toBytes(std::span<const int16_t> samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        auto v = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return bytes;
}
}  // namespace

// --- microphone

ScriptedMicrophone::ScriptedMicrophone(MicrophoneMode mode, MicScript script, std::string device)
    : mode_(mode), script_(std::move(script)), device_(std::move(device)) {}

// A scripted error is thrown before anything is stored, so the capture then counts as never
// started and has no handler.
void ScriptedMicrophone::start(const std::optional<std::string>&, double, PCMHandler onPCM) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (script_.startError) std::rethrow_exception(script_.startError);
        onPCM_ = std::move(onPCM);
        started_ = true;
        // The silence put in here is a delay line: deliver() pushes samples in behind it and takes
        // the same number out in front. In other modes it stays empty and samples pass straight
        // through.
        if (mode_ == MicrophoneMode::voiceProcessing && script_.voiceProcessing) held_.assign(script_.heldSamples, 0);
    }
    // Runs after `started_` is set and without the lock, so the hook can already deliver audio
    // from inside start().
    if (script_.duringStart) script_.duringStart();
}

// Answers at once with the scripted probe; neither argument makes it wait.
MicrophoneProbe ScriptedMicrophone::waitForSignal(double, uint64_t) {
    std::lock_guard<std::mutex> g(mutex_);
    return script_.probe;
}

// `started_` and the handler stay as they are: deliver() goes quiet because of `stopped_`, while
// deliverLate() can still reach the handler.
void ScriptedMicrophone::stop() {
    std::lock_guard<std::mutex> g(mutex_);
    stopped_ = true;
}

std::string ScriptedMicrophone::diagnostics() const {
    std::lock_guard<std::mutex> g(mutex_);
    return "mode=" + std::string(rawValue(mode_)) + " buffers=" + std::to_string(delivered_);
}

// False until start() has succeeded, even when the script grants voice processing; a later stop()
// does not change it back.
bool ScriptedMicrophone::voiceProcessing() const {
    std::lock_guard<std::mutex> g(mutex_);
    return mode_ == MicrophoneMode::voiceProcessing && script_.voiceProcessing && started_;
}

// voiceProcessing() takes the mutex itself, so this must not be called with it held.
int64_t ScriptedMicrophone::deliveryDelayMs() const {
    return voiceProcessing() ? script_.deliveryDelayMs : 0;
}

void ScriptedMicrophone::setOnCaptureLost(CaptureLostHandler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    onLost_ = std::move(handler);
}

// Hands on as many samples as it is given, but delayed by the length of `held_`. With four zeros
// held, delivering a b c hands out 0 0 0 and leaves 0 a b c held.
void ScriptedMicrophone::deliver(std::span<const int16_t> samples) {
    std::vector<int16_t> out(samples.begin(), samples.end());
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!held_.empty()) {
            // Counts how many samples at the end of `held_` are real audio not yet handed out. The
            // cap matters when more is delivered than the line holds: with 2 held and 3 delivered,
            // one goes straight through and 2 remain.
            heldSinceRelease_ = std::min(heldSinceRelease_ + samples.size(), held_.size());
            // Appending before taking out lets a delivery longer than the delay line read its own
            // first samples.
            held_.insert(held_.end(), samples.begin(), samples.end());
            std::copy_n(held_.begin(), out.size(), out.begin());
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(out.size()));
        }
    }
    std::vector<uint8_t> bytes = toBytes(out);
    deliverBytes(bytes);
}

// Hands out the held audio at once, in a buffer of its own, without waiting for later samples to
// push it through. After the a b c of the example in deliver(), it sends a b c.
void ScriptedMicrophone::releaseHeld(int64_t) {
    std::vector<int16_t> out;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Counted before the early return, so releasesOfHeld() includes requests that had nothing
        // to hand out.
        ++releases_;
        if (held_.empty() || heldSinceRelease_ == 0 || !started_ || stopped_) return;
        out.assign(held_.end() - static_cast<std::ptrdiff_t>(heldSinceRelease_), held_.end());
        // Zeros replace the samples instead of the line being emptied: the delay keeps its length,
        // and nothing is handed out twice.
        std::fill(held_.begin(), held_.end(), 0);
        heldSinceRelease_ = 0;
    }
    std::vector<uint8_t> bytes = toBytes(out);
    deliverBytes(bytes);
}

int ScriptedMicrophone::releasesOfHeld() const {
    std::lock_guard<std::mutex> g(mutex_);
    return releases_;
}

// Each query counts, also before start(), when the answer is false whatever the script says.
bool ScriptedMicrophone::sourceMuted(int64_t) {
    std::lock_guard<std::mutex> g(mutex_);
    ++muteQueries_;
    return started_ && script_.sourceMuted;
}

void ScriptedMicrophone::setSourceMuted(bool muted) {
    std::lock_guard<std::mutex> g(mutex_);
    script_.sourceMuted = muted;
}

int ScriptedMicrophone::muteQueries() const {
    std::lock_guard<std::mutex> g(mutex_);
    return muteQueries_;
}

// The gate for deliver() and releaseHeld(): before start() or after stop() the bytes are dropped
// and not counted in `delivered_`.
void ScriptedMicrophone::deliverBytes(std::span<const uint8_t> bytes) {
    PCMHandler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!started_ || stopped_) return;
        handler = onPCM_;
        ++delivered_;
    }
    if (handler) handler(std::span<const uint8_t>(bytes));
}

// Skips the started and stopped checks, as for a buffer that was already on its way when stop()
// came. It also goes round the delay line and is not counted. Before a successful start() there is
// no handler and nothing happens.
void ScriptedMicrophone::deliverLate(std::span<const int16_t> samples) {
    PCMHandler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        handler = onPCM_;
    }
    std::vector<uint8_t> bytes = toBytes(samples);
    if (handler) handler(std::span<const uint8_t>(bytes));
}

// Reports the loss whatever the state of the capture; the flags do not change, so a test that
// wants silence afterwards must stop delivering.
void ScriptedMicrophone::loseCapture(const std::string& error) {
    CaptureLostHandler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        handler = onLost_;
    }
    if (handler) handler(AudioCaptureError::coreAudio(error, 0));
}

bool ScriptedMicrophone::started() const {
    std::lock_guard<std::mutex> g(mutex_);
    return started_;
}

bool ScriptedMicrophone::stopped() const {
    std::lock_guard<std::mutex> g(mutex_);
    return stopped_;
}

int ScriptedMicrophone::buffersDelivered() const {
    std::lock_guard<std::mutex> g(mutex_);
    return delivered_;
}

// --- system audio

ScriptedSystemAudio::ScriptedSystemAudio(SystemScript script) : script_(std::move(script)) {}

// Runs in stages: note the look-up, run the hook, hold if scripted, then fail or take the
// handlers. `started_` is set last, so deliver() and reconfigure() do nothing until then.
void ScriptedSystemAudio::start(PCMHandler onPCM, std::function<void()> onReconfigure, OutputLookUp lookUp) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Stored first, so lookUp() can be read while the start is held and after it has failed.
        lookUp_ = lookUp;
    }
    // Unlike the microphone's hook, this one runs before the handlers are stored, so audio
    // delivered from it is dropped.
    if (script_.duringStart) script_.duringStart();
    std::unique_lock<std::mutex> lock(mutex_);
    if (script_.holdStart) {
        inStart_ = true;
        cv_.notify_all();
        // Only release() ends this wait; stop() wakes it but the condition is still false.
        // `released_` stays set, so a release() that comes before start() lets it pass without
        // holding.
        cv_.wait(lock, [&] { return released_; });
        inStart_ = false;
    }
    // Checked after the hold, so a script can have a start that hangs first and then fails.
    if (script_.startError) std::rethrow_exception(script_.startError);
    onPCM_ = std::move(onPCM);
    onReconfigure_ = std::move(onReconfigure);
    started_ = true;
}

void ScriptedSystemAudio::stop() {
    std::lock_guard<std::mutex> g(mutex_);
    stopped_ = true;
    // Wakes waitStopped().
    cv_.notify_all();
}

std::string ScriptedSystemAudio::diagnostics() const {
    std::lock_guard<std::mutex> g(mutex_);
    return std::string("scripted started=") + (started_ ? "true" : "false");
}

std::optional<OutputLookUp> ScriptedSystemAudio::lookUp() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lookUp_;
}

void ScriptedSystemAudio::deliver(std::span<const int16_t> samples) {
    PCMHandler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!started_ || stopped_) return;
        handler = onPCM_;
    }
    std::vector<uint8_t> bytes = toBytes(samples);
    if (handler) handler(std::span<const uint8_t>(bytes));
}

// Like the microphone's deliverLate(): reaches the handler even after stop().
void ScriptedSystemAudio::deliverLate(std::span<const int16_t> samples) {
    PCMHandler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        handler = onPCM_;
    }
    std::vector<uint8_t> bytes = toBytes(samples);
    if (handler) handler(std::span<const uint8_t>(bytes));
}

void ScriptedSystemAudio::reconfigure() {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!started_ || stopped_) return;
        handler = onReconfigure_;
    }
    if (handler) handler();
}

void ScriptedSystemAudio::release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
    cv_.notify_all();
}

bool ScriptedSystemAudio::waitingInStart() const {
    std::lock_guard<std::mutex> g(mutex_);
    return inStart_;
}

bool ScriptedSystemAudio::started() const {
    std::lock_guard<std::mutex> g(mutex_);
    return started_;
}

bool ScriptedSystemAudio::stopped() const {
    std::lock_guard<std::mutex> g(mutex_);
    return stopped_;
}

// Returns true at once when stop() has already been called, and false when the time runs out
// first.
bool ScriptedSystemAudio::waitStopped(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stopped_; });
}

// --- factory

void ScriptedCaptureFactory::scriptMicrophones(std::vector<MicScript> scripts) {
    std::lock_guard<std::mutex> g(mutex_);
    // Replaces scripts left over from an earlier call; it does not add to them.
    micScripts_.assign(scripts.begin(), scripts.end());
}

void ScriptedCaptureFactory::scriptSystemAudio(std::vector<SystemScript> scripts) {
    std::lock_guard<std::mutex> g(mutex_);
    systemScripts_.assign(scripts.begin(), scripts.end());
}

// Takes the next script, or a default one when none are left. The script is removed before its
// error is thrown, so a failure uses it up: with a failing script and then a good one, the first
// call throws and the second succeeds. A microphone that failed here is missing from microphones()
// and modesMade().
std::shared_ptr<MicrophoneCapturing> ScriptedCaptureFactory::makeMicrophone(MicrophoneMode mode) {
    std::lock_guard<std::mutex> g(mutex_);
    MicScript script;
    if (!micScripts_.empty()) {
        script = micScripts_.front();
        micScripts_.pop_front();
    }
    if (script.makeError) std::rethrow_exception(script.makeError);
    auto mic = std::make_shared<ScriptedMicrophone>(mode, script, kDeviceName);
    microphones_.push_back(mic);
    return mic;
}

std::string ScriptedCaptureFactory::resolvedDeviceName(const std::optional<std::string>&) {
    awaitLookUp();
    return kDeviceName;
}

std::string ScriptedCaptureFactory::audioServerIdentity() {
    awaitLookUp();
    return kAudioServer;
}

// Both look-ups pass through here. The count goes up before the wait, and the notification lets
// waitLookUpHeld() notice a look-up that is now stuck.
void ScriptedCaptureFactory::awaitLookUp() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++lookUpsWaiting_;
    lookUpCv_.notify_all();
    lookUpCv_.wait(lock, [&] { return !lookUpsHeld_; });
    --lookUpsWaiting_;
}

void ScriptedCaptureFactory::holdLookUps() {
    std::lock_guard<std::mutex> g(mutex_);
    lookUpsHeld_ = true;
}

void ScriptedCaptureFactory::releaseLookUps() {
    std::lock_guard<std::mutex> g(mutex_);
    lookUpsHeld_ = false;
    // Support checks wait on the same condition variable, so everyone is woken and each waiter
    // tests its own condition.
    lookUpCv_.notify_all();
}

bool ScriptedCaptureFactory::waitLookUpHeld(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Both parts are needed: just after releaseLookUps() the count can still be above zero while
    // the waiters have yet to wake.
    return lookUpCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return lookUpsHeld_ && lookUpsWaiting_ > 0; });
}

RecorderPermission ScriptedCaptureFactory::microphonePermission() {
    std::lock_guard<std::mutex> g(mutex_);
    return micPermission_;
}

void ScriptedCaptureFactory::requestMicrophoneAccess(std::function<void(bool)> answer) {
    std::optional<bool> given;
    {
        std::lock_guard<std::mutex> g(mutex_);
        given = micAccessAnswer_;
    }
    // With no answer set, the callback is never called, like a prompt the user leaves open.
    // Otherwise it runs on the caller's thread, before this function returns.
    if (given) answer(*given);
}

bool ScriptedCaptureFactory::systemAudioSupported() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the hold, so waitSystemAudioSupportChecks() can see a check that is still
    // blocked.
    ++supportChecks_;
    lookUpCv_.notify_all();
    lookUpCv_.wait(lock, [&] { return !supportChecksHeld_; });
    // Read after the wait: a value set while the check was held is the one it returns.
    return systemSupported_;
}

RecorderPermission ScriptedCaptureFactory::systemAudioPermission() {
    std::lock_guard<std::mutex> g(mutex_);
    return systemPermission_;
}

void ScriptedCaptureFactory::requestSystemAudioPermissionIfUndecided() {
    std::lock_guard<std::mutex> g(mutex_);
    // Only counts the request; the permission changes through setSystemAudioPermission() alone.
    ++systemPermissionRequests_;
}

// Uses up scripts as makeMicrophone() does, including one that throws.
std::shared_ptr<SystemAudioCapturing> ScriptedCaptureFactory::makeSystemAudio() {
    std::lock_guard<std::mutex> g(mutex_);
    SystemScript script;
    if (!systemScripts_.empty()) {
        script = systemScripts_.front();
        systemScripts_.pop_front();
    }
    if (script.makeError) std::rethrow_exception(script.makeError);
    auto capture = std::make_shared<ScriptedSystemAudio>(script);
    systemCaptures_.push_back(capture);
    return capture;
}





void ScriptedCaptureFactory::setMicrophonePermission(RecorderPermission p) {
    std::lock_guard<std::mutex> g(mutex_);
    micPermission_ = p;
}

void ScriptedCaptureFactory::setMicrophoneAccessAnswer(std::optional<bool> answer) {
    std::lock_guard<std::mutex> g(mutex_);
    micAccessAnswer_ = answer;
}

void ScriptedCaptureFactory::setSystemAudioSupported(bool supported) {
    std::lock_guard<std::mutex> g(mutex_);
    systemSupported_ = supported;
}

void ScriptedCaptureFactory::holdSystemAudioSupport() {
    std::lock_guard<std::mutex> g(mutex_);
    supportChecksHeld_ = true;
}

void ScriptedCaptureFactory::releaseSystemAudioSupport() {
    std::lock_guard<std::mutex> g(mutex_);
    supportChecksHeld_ = false;
    lookUpCv_.notify_all();
}

bool ScriptedCaptureFactory::waitSystemAudioSupportChecks(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // `count` is the total since the factory was made, not since the hold or since this call.
    return lookUpCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return supportChecks_ >= count; });
}

int ScriptedCaptureFactory::systemAudioSupportChecks() const {
    std::lock_guard<std::mutex> g(mutex_);
    return supportChecks_;
}

void ScriptedCaptureFactory::setSystemAudioPermission(RecorderPermission p) {
    std::lock_guard<std::mutex> g(mutex_);
    systemPermission_ = p;
}



std::vector<std::shared_ptr<ScriptedMicrophone>> ScriptedCaptureFactory::microphones() const {
    std::lock_guard<std::mutex> g(mutex_);
    return microphones_;
}

// Null until a microphone has been made; a later failed attempt leaves the previous one as the
// last.
std::shared_ptr<ScriptedMicrophone> ScriptedCaptureFactory::lastMicrophone() const {
    std::lock_guard<std::mutex> g(mutex_);
    return microphones_.empty() ? nullptr : microphones_.back();
}

std::vector<std::shared_ptr<ScriptedSystemAudio>> ScriptedCaptureFactory::systemCaptures() const {
    std::lock_guard<std::mutex> g(mutex_);
    return systemCaptures_;
}

std::shared_ptr<ScriptedSystemAudio> ScriptedCaptureFactory::lastSystemAudio() const {
    std::lock_guard<std::mutex> g(mutex_);
    return systemCaptures_.empty() ? nullptr : systemCaptures_.back();
}

std::vector<MicrophoneMode> ScriptedCaptureFactory::modesMade() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<MicrophoneMode> modes;
    for (const auto& m : microphones_) modes.push_back(m->mode());
    return modes;
}

int ScriptedCaptureFactory::systemPermissionRequests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return systemPermissionRequests_;
}



}  // namespace pill::test
