#pragma once
// Records one meeting session at a time: owns the session's captures, the whole road from capture
// buffers to stored chunks, the session's rows in the local store and the events that report the session
// to the host.
//
// The class is one object told in three source files: SessionRecorder.cpp (state, operations, results,
// the end of a session), SessionRecorderAudio.cpp (the audio road, chunk storage, level events) and
// SessionRecorderCapture.cpp (microphone probe, system-audio start, restarts, watchdog, wake).
//
// Thread contract: every field belongs to the recorder's own serial queue. The public operations enqueue
// one block and return; completions and onEvent run on that queue, so a caller that waits for a completion
// must not wait on the recorder queue. stopSync() is the only blocking operation and is never called on the
// queue. Capture callbacks run on the captures' threads and only copy the buffer into that capture's
// preallocated CaptureInbox (no allocation, lock or log line there); every 192 ms the queue takes the
// buffers in, from the current captures only, in the order they arrived. Taking a batch at a time lets
// the libraries of the road run back to back with warm caches, which more than halves their cost over a
// take per capture fragment; pause and stop take in what is waiting first. While recording, the take rides
// on every third tick of the 64 ms level timer instead of a timer of its own: each wake-up of the queue's
// thread costs more than the work of a level tick, and the readings a take makes are then sent on the
// ticks that follow it. Otherwise (paused, or before the level timer starts) a 192 ms poll does it.
// System-audio starts and stops run on the shared concurrent queue; the recorder waits at most 4 s for a
// start and never for a stop. So do the audio server look-ups before a probe, waited for 2 s at most, and
// the watchdog's question whether system audio can be recorded now, not waited for at all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Clock.h"
#include "Platform/ConcurrentQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/UserDefaults.h"
#include "Services/Audio/AudioCaptures.h"
#include "Services/Audio/MicrophoneModeMemory.h"
#include "Services/Recording/CaptureInbox.h"
#include "Services/Recording/ChunkWriter.h"
#include "Services/Recording/EchoCanceller.h"
#include "Services/Recording/HighPassFilter.h"
#include "Services/Recording/LevelStats.h"
#include "Services/Recording/LocalStoreDatabase.h"
#include "Services/Recording/LoudnessNormalizer.h"
#include "Services/Recording/MergedAudioProcessor.h"
#include "Services/Recording/MicNoiseFloor.h"
#include "Services/Recording/NoiseCancellation.h"
#include "Services/Recording/RecorderAccess.h"
#include "Services/Recording/SileroVad.h"
#include "Services/Recording/SpeechChunker.h"
#include "Services/Recording/SpeechGate.h"
#include "Services/Recording/WavFileWriter.h"

namespace pill {

class SessionRecorder : public std::enable_shared_from_this<SessionRecorder> {
public:
    enum class State { idle, recording, paused };
    static const char* text(State state);

    struct StartOptions {
        std::string localSessionId;
        std::string workspaceId;
        std::string userOid;
        std::optional<std::string> deviceLabel;
        int64_t startTime = 0;
        bool systemAudio = false;
    };
    struct StartResult {
        bool systemAudio = false;
        std::string systemAudioPermission;  // "off", "unsupported", "denied", "unknown", "authorized"
        bool voiceProcessing = false;
        int64_t startTime = 0;
    };
    struct StopResult {
        int64_t chunkCount = 0;
        int64_t durationMs = 0;
    };
    struct Status {
        std::optional<std::string> localSessionId;
        State state = State::idle;
        int64_t chunkCount = 0;
        int64_t durationMs = 0;
    };
    struct Failure {
        std::string code;
        std::string message;
    };
    struct Nothing {};

    template <typename T>
    using Result = std::variant<T, Failure>;

    using EventHandler = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    // Receives the payload of an "audio.level" event already written as compact JSON (see setOnLevel()).
    using LevelHandler = std::function<void(std::string_view payloadJson)>;
    using VadFactory = std::function<std::unique_ptr<SileroVad>()>;
    using LogSink = std::function<void(std::string_view line)>;

    struct Dependencies {
        LocalStoreDatabase& database;
        ChunkWriter& chunkWriter;
        VadFactory makeVad;                                // empty: the model beside the binary
        std::shared_ptr<AudioCaptureFactory> captures;     // the audio devices
        std::shared_ptr<RecorderAccess> access;            // empty: this platform's permissions
        Clock& clock = Clock::system();
        UserDefaults* defaults = nullptr;                  // noise setting and mode memory; required
        bool storeUnprocessedAudio = false;                // "--store-unprocessed-audio"
        LogSink log;                                       // empty: HelperLog::write
        // Where capture starts, stops and audio-server questions run: empty, the process's shared pool.
        ConcurrentQueue* background = nullptr;
    };

    static std::shared_ptr<SessionRecorder> create(Dependencies deps);
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // Set before the first operation; called on the recorder queue.
    void setOnEvent(EventHandler handler);
    // Optional, set before the first operation; called on the recorder queue. When set, the "audio.level"
    // events (one every 64 ms while recording) go here as text instead of to onEvent as documents, so
    // that a tick builds no document for the link to copy and serialise again.
    void setOnLevel(LevelHandler handler);

    void start(StartOptions options, std::function<void(Result<StartResult>)> completion);
    void pause(std::string localSessionId, std::function<void(Result<bool>)> completion);
    void resume(std::string localSessionId, std::function<void(Result<Nothing>)> completion);
    void stop(std::optional<std::string> localSessionId, std::function<void(Result<StopResult>)> completion);
    void status(std::function<void(Status)> completion);
    // Ends the session for termination, waiting at most `timeoutSeconds`; never on the recorder queue.
    void stopSync(double timeoutSeconds);
    void handleWake();

    // The queue every piece of the recorder runs on (tests drive timers with it).
    SerialQueue& queue() { return *queue_; }
    // On the queue: takes in the buffers the current captures have handed over, oldest first across both.
    // The level ticks and the capture poll do this by themselves; tests call it to take buffers in at a moment of their choosing.
    void takeCaptureBuffers();

    // Latency of the level meter against the cost of the road: see the thread contract above.
    static constexpr int64_t kLevelTicksPerTake = 3;
    static constexpr int64_t kCapturePollMs = 192;  // kLevelTicksPerTake level intervals

    // The limits the start and the road work with.
    static constexpr int64_t kMinimumFreeBytes = 52'428'800;
    static constexpr size_t kFrameSize = 1024;
    static constexpr size_t kSystemBacklogLimit = 4000;
    static constexpr size_t kLevelQueueLimit = 6;
    static constexpr int64_t kLevelIntervalMs = 64;
    static constexpr size_t kVoiceBatchFrames = 32;

    // What an "audio.level" event carries besides the session's id.
    struct LevelPayload {
        float rms = 0;
        float peak = 0;
        bool isSpeech = false;
        int64_t elapsedMs = 0;
    };

    // Helpers with no state, kept here so that tests reach them.
    // A capture buffer's 16-bit little-endian samples (an odd last byte is ignored), into `out`.
    static void samples(const uint8_t* bytes, size_t size, std::vector<int16_t>& out);
    static std::vector<int16_t> samples(const uint8_t* bytes, size_t size);
    // 16-bit-scale samples through a leveller, in place (divided by 32768, levelled, times 32768).
    static void level(std::span<float> samples, LoudnessNormalizer& normalizer);
    static double rms(const float* samples, size_t count);
    // The "audio.level" payload as a document, and as the compact JSON text the library would write for
    // it (`sessionIdJson`: the id as a JSON string). The text is replaced.
    static nlohmann::json levelPayload(const std::string& sessionId, const LevelPayload& level);
    static void writeLevelPayload(std::string& out, std::string_view sessionIdJson, const LevelPayload& level);

private:
    // How long the recorder waits for a microphone to let out what it holds back: a capture busy with its
    // server for longer keeps it, and the stop or pause goes on without that half second.
    static constexpr int64_t kMicHoldWaitMs = 500;

    enum class ChunkOutcomeKind { stored, skipped, failed };
    struct ChunkOutcome {
        ChunkOutcomeKind kind = ChunkOutcomeKind::skipped;
        std::string code;
        std::string message;
    };

    explicit SessionRecorder(Dependencies deps);

    // --- sessions, operations, results (SessionRecorder.cpp)
    Result<StartResult> startOnQueue(const StartOptions& options);
    Result<bool> pauseOnQueue(const std::string& localSessionId);
    Result<Nothing> resumeOnQueue(const std::string& localSessionId);
    Result<StopResult> stopOnQueue(const std::optional<std::string>& localSessionId);
    void emit(const std::string& name, nlohmann::json payload);
    void emitError(const std::string& code, const std::string& message, bool fatal);
    StopResult finishSession(const std::string& reason);
    std::optional<Failure> checkActive(const std::string& localSessionId) const;
    void stopCapture();
    Status currentStatus() const;
    int64_t recordedDurationMs() const { return recordedSamples_ * 1000 / 16000; }
    int64_t nowMs() const { return clock_.uptimeMs(); }
    int64_t epochMs() const { return clock_.epochMs(); }
    void log(const std::string& line) const;
    NoiseCancellation savedNoiseCancellation() const;

    // --- the audio road (SessionRecorderAudio.cpp)
    // `arrivalMs`: when the buffer came, on the recorder's clock (the echo canceller lines the streams up by it).
    void ingestMicrophone(std::span<const int16_t> samples, int64_t arrivalMs);
    // The cleaned microphone and its aligned reference, from the echo canceller on through the road.
    void mixCleanedMicrophone(std::span<const float> mic, std::span<const float> reference);
    // Brings out the microphone samples still held in the echo canceller's delay line (its head start),
    // with the system audio beside them.
    void flushEchoCanceller();
    // Before the canceller starts over or the session ends, so that a pause, stop or microphone restart
    // records everything captured before it: flushEchoCanceller(), then the system audio the canceller has
    // taken in and not handed back, beside a silent microphone.
    void emptyEchoCanceller();
    // That system audio at 16-bit scale; the canceller never hands it out again.
    void takeUnreturnedSystemAudio(std::vector<float>& out);
    // System audio beside a silent microphone, levelled, on through the road.
    void mixSystemAlone(std::span<const float> system);
    // Before a pause, stop or termination of a recording session, or a microphone restart: what the
    // captures handed over, then what the canceller holds.
    void takeInBeforeEnding();
    // As the system audio takes the recording over: what a voice-processed microphone still holds back,
    // taken in as takeInBeforeEnding() takes it, so that the drain brings it out in its place.
    void takeInHeldMicrophone();
    void bufferSystemAudio(std::span<const int16_t> samples, int64_t arrivalMs);
    void appendMerged(std::span<const float> leveled, std::span<const float> raw, std::span<const float> micRaw,
                      std::span<const float> systemRaw);
    void processFrame(const MergedAudioProcessor::Block& block, float rawRms, float micRms, float systemRms);
    // Runs the voice model over the frames processed since it last ran, in their order. Its probability only
    // counts frames, so it waits for kVoiceBatchFrames frames (about two seconds, ten takes) and then runs
    // them back to back: the first run after the thread slept, or after the echo canceller's work, finds
    // its caches cold and costs three to four times a warm one, so the longer the run of blocks, the less
    // of that is paid per block (bench_Recorder's VoiceModelRunAfterSleep). Run before anything reads the
    // count or resets the model.
    void runVoiceModel();
    ChunkOutcome handleChunk(const std::vector<int16_t>& chunk);
    void startLevelTimer();
    void stopLevelTimer();
    // One tick of the level timer: every kLevelTicksPerTake-th takes the buffers in first.
    void levelTick();
    void emitNextLevel();
    void resetPipeline(SileroVad& vad);
    void resetLevelers();
    void openUnprocessedAudio(const std::string& localSessionId);
    void storeUnprocessed(std::span<const int16_t> samples, std::unique_ptr<WavFileWriter>& writer,
                          const char* fileName);
    std::string levelSummary() const;

    // --- capture health (SessionRecorderCapture.cpp)
    bool ensureMicrophonePermission();
    // The started capture, and in `inbox` the inbox its buffers arrive in.
    std::shared_ptr<MicrophoneCapturing> openMicrophone(const std::optional<std::string>& deviceLabel,
                                                        bool removeSpeakerEcho, std::shared_ptr<CaptureInbox>& inbox);
    // Starts the capture with a fresh inbox, which it returns.
    std::shared_ptr<CaptureInbox> startMicrophone(const std::shared_ptr<MicrophoneCapturing>& capture,
                                                  const std::optional<std::string>& deviceLabel);
    void startCapturePoll();
    // The names the mode memory is keyed by, asked of the audio server before a probe.
    struct ServerNames {
        std::string device = "default";  // the device the label selects
        std::string server = "unknown";  // the server's identity
    };
    // Asks the capture factory off the queue for the device's name (when `wantDevice`) and, until one has
    // come, the server's identity, waiting kServerLookUpWaitMs at most for both; what has not come by then
    // keeps its default.
    ServerNames lookUpServerNames(bool wantDevice, const std::optional<std::string>& label);
    MicrophoneModeMemory modeMemory();
    // Starts a system-audio capture, waiting kSystemStartWaitMs at most, and holding the queue as long.
    // `lookUp` tells the capture how to find its output: a wait for the next is only for the restart after
    // the loss or change of the output, which the next is about to follow.
    std::pair<bool, std::string> startSystemAudio(OutputLookUp lookUp);
    void stopSystemAudioAsync();
    void restartMicrophone(const std::string& reason);
    void restartSystemAudio(const std::string& reason, OutputLookUp lookUp);
    void resetCaptureHealth();
    void startWatchdog();
    void stopWatchdog();
    void checkCaptureHealth();
    // Whether the watchdog has anything to log or judge now, going by what was taken in so far.
    bool captureHealthJudgementDue() const;
    // How long the current system capture may go without a buffer before the watchdog restarts it.
    int64_t systemWatchLimitMs() const;
    void reportSystemAudioMissing();
    // While the session wants system audio and it could not be recorded: asks again, off the queue,
    // kSystemRestartFirstMs after the last question, one question at a time.
    void askWhetherSystemAudioIsSupported();
    // On the queue: the answer of question `question`; starts system audio when it can be recorded now.
    void takeSystemAudioSupport(uint64_t question, bool supported);
    void handleWakeOnQueue();
    std::string systemAudioDiagnostics() const;
    std::string microphoneDiagnostics() const;

    // --- seams
    Clock& clock_;
    ConcurrentQueue& background_;
    UserDefaults& defaults_;
    std::shared_ptr<AudioCaptureFactory> captures_;
    std::shared_ptr<RecorderAccess> access_;
    std::optional<std::string> audioServer_;  // the mode memory's key suffix, asked until it comes in time
    // Asked at each start that wants system audio, and again by the watchdog while it is not.
    bool systemAudioSupported_ = false;
    LogSink log_;
    bool storeUnprocessedAudio_;

    // --- fields, in the order the recorder's design lists them
    EventHandler onEvent_;
    LevelHandler onLevel_;
    LocalStoreDatabase& database_;
    ChunkWriter& chunkWriter_;
    VadFactory makeVad_;
    std::unique_ptr<SileroVad> vad_;
    State state_ = State::idle;
    std::optional<std::string> sessionId_;
    int64_t serial_ = 0;
    int64_t chunkCount_ = 0;
    int64_t recordedSamples_ = 0;
    StopResult lastStop_;
    // The failure that ended the session from the road, for a pause that took the last buffers in.
    std::optional<Failure> lastFatal_;
    // Set while a stop or a termination takes in what waits: a chunk failing then stops the storing of
    // chunks (the final flush's too) and leaves the end, with its own reason, to the stop.
    bool ending_ = false;
    bool chunksStopped_ = false;
    std::optional<StartResult> currentStart_;
    std::shared_ptr<MicrophoneCapturing> microphone_;
    std::shared_ptr<CaptureInbox> micInbox_;  // the buffers of `microphone_`
    std::shared_ptr<SystemAudioCapturing> systemAudio_;
    std::shared_ptr<CaptureInbox> systemInbox_;  // the buffers of `systemAudio_`
    // Stamps the buffers of every inbox of this recorder, so that they are taken in as they arrived, with
    // the times they arrived at on the recorder's clock.
    std::shared_ptr<CaptureArrivals> arrivals_ = std::make_shared<CaptureArrivals>(clock_);
    QueueTimer capturePoll_;
    uint64_t micDropsReported_ = 0;
    uint64_t systemDropsReported_ = 0;
    std::vector<int16_t> systemBacklog_;
    std::unique_ptr<WavFileWriter> unprocessedMicrophone_;
    std::unique_ptr<WavFileWriter> unprocessedSystem_;
    int64_t systemSamplesReceived_ = 0;
    int16_t systemPeak_ = 0;
    int64_t storedSamples_ = 0;
    std::vector<float> pendingSamples_;
    std::vector<float> pendingRaw_;
    std::vector<float> pendingMicRaw_;
    std::vector<float> pendingSystemRaw_;
    MicNoiseFloor micFloor_;
    HighPassFilter micSpeechBand_{300.0f};
    HighPassFilter micHumFilter_{120.0f};
    std::unique_ptr<MergedAudioProcessor> processor_;
    EchoCanceller echoCanceller_;
    SpeechChunker chunker_;
    SpeechGate gate_;
    LevelAggregator level_;
    std::vector<LevelPayload> levelQueue_;
    // For the text form of the level events: the session's id as JSON (empty when it has none, e.g. not
    // valid UTF-8) and the payload's buffer.
    std::string levelSessionJson_;
    std::string levelText_;
    QueueTimer levelTimer_;
    int64_t levelTicks_ = 0;
    bool levelPrimed_ = false;
    QueueTimer watchdog_;
    int64_t watchdogTickMs_ = 0;  // when the watchdog's previous tick ended, or when it started
    std::optional<std::string> deviceLabel_;
    bool systemAudioExpected_ = false;
    // The session asked for system audio (expected or not: it may not have been supported at the start).
    bool systemAudioAsked_ = false;
    // The latest question whether system audio is supported now; an answer to any other is stale.
    uint64_t systemSupportQuestion_ = 0;
    bool systemSupportAsking_ = false;  // the latest question is not answered yet
    int64_t sessionStartMs_ = 0;
    int64_t lastMicMs_ = 0;  // when the last microphone buffer came (its arrival time), or the start or resume
    // When the current capture's start returned (or the session's start, or the end of a standstill).
    int64_t micStartedMs_ = 0;
    // Of the time since lastMicMs_, how long the queue was held starting microphone captures or the recorder
    // stood still: no silence of theirs. Kept apart from lastMicMs_, by which the system audio's buffers are
    // lined up with the microphone's: computer audio that came during a start is recorded as it came.
    int64_t micStartingMs_ = 0;
    bool micHasSignal_ = false;
    // The watchdog found the current capture's source muted and said so; cleared when it finds it unmuted.
    bool micMutedSaid_ = false;
    // The microphone has let out what it held back (takeInBeforeEnding()): what comes now says nothing of
    // when it was captured, until the canceller starts over. Only while it is taken in when the system
    // audio takes over (takeInHeldMicrophone()).
    bool micHoldReleased_ = false;
    LoudnessNormalizer micLeveler_;
    LoudnessNormalizer systemLeveler_;
    int64_t callAudioMs_ = 0;
    int64_t lastSystemMs_ = 0;
    int64_t systemWatchMs_ = 0;
    int64_t systemRestartIntervalMs_ = 0;
    // The current system capture has handed over nothing yet (its stream may still wait for the output).
    bool systemAwaitingFirstBuffer_ = false;
    int64_t micSamplesReceived_ = 0;
    int64_t systemDrivenSamples_ = 0;
    bool systemDriving_ = false;
    int micRestarts_ = 0;
    int systemRestarts_ = 0;
    bool reportedMicStall_ = false;
    bool reportedSystemStall_ = false;
    bool healthLogged_ = false;
    LevelStats micLevel_;
    LevelStats preFloorLevel_;
    int64_t framesAboveFloor_ = 0;
    int64_t micKeptFrames_ = 0;
    int64_t systemKeptFrames_ = 0;
    int64_t vadSpeechFrames_ = 0;

    // Working buffers of the road, reused from buffer to buffer so that it does not allocate per buffer.
    struct Scratch {
        std::vector<int16_t> input;
        std::vector<float> unit;
        std::vector<float> hum;
        std::vector<float> reference;
        std::vector<float> micLevelled;
        std::vector<float> systemLevelled;
        std::vector<float> leveled;
        std::vector<float> raw;
        std::vector<float> micRaw;
        std::vector<float> zeros;
    } scratch_;
    // The voice model's input for the frames it has not seen yet, unit scale (see runVoiceModel()).
    std::vector<float> voicePending_;

    // Last, so that its thread is joined before any field goes away. Capture callbacks hold it weakly, so
    // the one that holds it last may end it on a capture thread; blocks then find the recorder gone.
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace pill
