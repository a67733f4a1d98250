// The session recorder end to end on a private PulseAudio daemon: spoken speech played into the virtual
// microphone and into the speakers, recorded through the real captures, stored as MP3 chunks with rows;
// and a microphone that is unplugged in the middle of a session and rebuilt by the watchdog.
//
// These tests run in real time (about 10 s each): they are the only ones that do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/UserDefaults.h"
#include "Services/Audio/PulseCaptureFactory.h"
#include "Services/Recording/ChunkWriter.h"
#include "Services/Recording/EchoCanceller.h"
#include "Services/Recording/LocalStoreDatabase.h"
#include "Services/Recording/SessionRecorder.h"
#include "Services/Recording/SileroVad.h"
#include "support/AudioServerTest.h"
#include "support/Mp3Decode.h"
#include "support/RecorderRecords.h"
#include "support/Speech.h"
#include "support/StoreRows.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;

namespace {

// A copy of a mono s16 WAV with a sine burst of `hz` added from `atMs` on for `lengthMs`, at a third of
// full scale: a mark that can be found again in the recording. `hz` 0 silences the span instead.
std::filesystem::path withToneBurst(const std::filesystem::path& wav, const std::string& name, double hz, int atMs,
                                    int lengthMs) {
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
    };
    const uint32_t rate = u32(24);
    size_t at = 12;
    while (at + 8 <= bytes.size() && std::string(bytes.data() + at, 4) != "data") at += 8 + u32(at + 4);
    if (at + 8 > bytes.size()) throw std::runtime_error("no data chunk in " + wav.string());
    auto* samples = reinterpret_cast<int16_t*>(bytes.data() + at + 8);
    const size_t count = std::min<size_t>(u32(at + 4), bytes.size() - at - 8) / 2;
    const size_t from = static_cast<size_t>(atMs) * rate / 1000;
    const size_t to = std::min(count, from + static_cast<size_t>(lengthMs) * rate / 1000);
    for (size_t k = from; k < to; ++k) {
        const double burst = 10922.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(k - from) / rate);
        const double v = hz == 0 ? 0.0 : samples[k] + burst;
        samples[k] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    const auto out = wav.parent_path() / (name + ".wav");
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out;
}

// Where in 16 kHz samples a 200 ms burst of `hz` sits: the middle of the 200 ms with the most power at
// `hz`, in ms.
double burstMiddleMs(const std::vector<int16_t>& samples, double hz) {
    const size_t step = 160, window = 320, stepsPerBurst = 20;
    std::vector<double> power;
    for (size_t at = 0; at + window <= samples.size(); at += step) {
        double re = 0, im = 0;
        for (size_t k = 0; k < window; ++k) {
            const double phase = 2.0 * M_PI * hz * static_cast<double>(k) / 16000.0;
            re += samples[at + k] * std::cos(phase);
            im += samples[at + k] * std::sin(phase);
        }
        power.push_back(re * re + im * im);
    }
    if (power.size() < stepsPerBurst) return -1;
    double sum = 0, best = -1;
    size_t bestFrom = 0;
    for (size_t i = 0; i < power.size(); ++i) {
        sum += power[i];
        if (i >= stepsPerBurst) sum -= power[i - stepsPerBurst];
        if (i + 1 >= stepsPerBurst && sum > best) best = sum, bestFrom = i + 1 - stepsPerBurst;
    }
    return (static_cast<double>(bestFrom * step) + (stepsPerBurst * step + window - step) / 2.0) / 16.0;
}

}  // namespace

class RecorderOnServer : public AudioServerTest, public RecorderRecords {
protected:
    void SetUp() override {
        AudioServerTest::SetUp();
        if (IsSkipped()) return;
        database = std::make_unique<LocalStoreDatabase>((dir / "pendrik.db").string());
        writer = std::make_unique<ChunkWriter>(dir / "audio-chunks");
        SessionRecorder::Dependencies deps{*database,
                                           *writer,
                                           sileroVadFactory(),
                                           std::make_shared<PulseCaptureFactory>("plovin-pill.test"),
                                           nullptr,
                                           Clock::system(),
                                           &defaults,
                                           false,
                                           logSink()};
        recorder = SessionRecorder::create(std::move(deps));
        recorder->setOnEvent(eventSink());
    }
    void TearDown() override { releaseRecorder(recorder); }

    SessionRecorder::Result<SessionRecorder::StartResult> start(const SessionRecorder::StartOptions& o) {
        std::promise<SessionRecorder::Result<SessionRecorder::StartResult>> done;
        recorder->start(o, [&](auto r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    SessionRecorder::StopResult stop() {
        std::promise<SessionRecorder::Result<SessionRecorder::StopResult>> done;
        recorder->stop(std::nullopt, [&](auto r) { done.set_value(std::move(r)); });
        return std::get<SessionRecorder::StopResult>(done.get_future().get());
    }
    SessionRecorder::Status status() {
        std::promise<SessionRecorder::Status> done;
        recorder->status([&](auto s) { done.set_value(s); });
        return done.get_future().get();
    }
    bool hasLog(const std::string& part) {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& l : logLines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    bool waitForLog(const std::string& part, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!hasLog(part)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string allLogs() {
        std::lock_guard<std::mutex> g(mutex);
        std::string out;
        for (const auto& l : logLines) out += l + "\n";
        return out;
    }
    std::vector<std::pair<int64_t, std::string>> rows(const std::string& id) {
        const std::string sql =
            "SELECT c.session_chunk_serial_number, s.session_status FROM chunks c JOIN sessions s "
            "USING (local_session_id) WHERE local_session_id = ? ORDER BY 1";
        std::vector<std::pair<int64_t, std::string>> out;
        for (const auto& row : readStoreRows(dir / "pendrik.db", sql, {id})) {
            out.emplace_back(std::stoll(row[0].value_or("0")), row[1].value_or(""));
        }
        return out;
    }
    // Fraction of 64 ms frames of the decoded chunk that the voice model calls speech.
    static double speechFraction(const std::vector<int16_t>& samples) {
        SileroVad vad{std::filesystem::path(PILL_RESOURCE_DIR)};
        int frames = 0;
        int speech = 0;
        for (size_t at = 0; at + 1024 <= samples.size(); at += 1024) {
            std::vector<float> unit(1024);
            for (size_t k = 0; k < 1024; ++k) unit[k] = samples[at + k] / 32768.0f;
            ++frames;
            if (vad.process(unit) >= 0.5f) ++speech;
        }
        return frames ? static_cast<double>(speech) / frames : 0;
    }
    static SessionRecorder::StartOptions options(bool systemAudio, std::optional<std::string> label = std::nullopt) {
        SessionRecorder::StartOptions o;
        o.localSessionId = "live-1";
        o.workspaceId = "w";
        o.userOid = "u";
        o.startTime = 1'700'000'000'000;
        o.systemAudio = systemAudio;
        o.deviceLabel = std::move(label);
        return o;
    }

    TempDir dir;
    InMemoryUserDefaults defaults;
    std::unique_ptr<LocalStoreDatabase> database;
    std::unique_ptr<ChunkWriter> writer;
    std::shared_ptr<SessionRecorder> recorder;
};

TEST_F(RecorderOnServer, SpeechIntoTheMicrophoneAndTheSpeakersBecomesStoredChunks) {
    auto near = speech("near", meetingNearText, 0, "en");
    auto far = speech("far", meetingFarText, 0, "en+f3");
    // Speech is already playing when the probe listens, as in a meeting.
    auto nearPlayer = rig().play("mic-feed", near.string());
    auto farPlayer = rig().play("speakers", far.string());
    std::this_thread::sleep_for(400ms);

    auto r = start(options(true));
    auto startedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
        << std::get<SessionRecorder::Failure>(r).message << "\n" << allLogs();
    auto result = std::get<SessionRecorder::StartResult>(r);
    EXPECT_TRUE(result.systemAudio);
    EXPECT_EQ(result.systemAudioPermission, "authorized");
    std::this_thread::sleep_until(startedAt + 10s);
    auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count();
    auto stopped = stop();

    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u) << allLogs();
    const auto& p = ended[0].payload;
    EXPECT_EQ(p["reason"], "stopped");
    EXPECT_NEAR(p["durationMs"].get<double>(), 10000.0, 1000.0) << allLogs();
    EXPECT_GT(p["systemAudioSamples"].get<int64_t>(), 16000 * 8);
    EXPECT_GT(p["systemAudioPeak"].get<int64_t>(), 1000);
    EXPECT_EQ(p["micRestarts"], 0) << allLogs();
    EXPECT_EQ(p["systemRestarts"], 0) << allLogs();

    auto ready = eventsNamed("chunk_ready");
    ASSERT_GE(ready.size(), 1u) << allLogs();
    EXPECT_EQ(stopped.chunkCount, static_cast<int64_t>(ready.size()));
    auto stored = rows("live-1");
    ASSERT_EQ(stored.size(), ready.size()) << "one chunk_ready per row";
    for (size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].first, static_cast<int64_t>(i + 1));
        EXPECT_EQ(stored[i].second, "ended");
        EXPECT_EQ(ready[i].payload["serial"], static_cast<int64_t>(i + 1));
        DecodedMp3 mp3 = decodeMp3File(ready[i].payload["path"].get<std::string>());
        EXPECT_EQ(mp3.sampleRate, 16000);
        EXPECT_EQ(mp3.channels, 1);
        EXPECT_GT(speechFraction(mp3.samples), 0.3);
    }

    // One level event per 64 ms tick once two readings waited, never more. Fewer when the machine is so busy
    // that readings come late: a tick with none waiting emits nothing (levels are for the eye, and the queue
    // keeps only the newest few), so only a clear shortfall means the ticks stopped.
    auto levels = eventsNamed("audio.level");
    const double ticks = elapsedMs / 64.0;
    EXPECT_LE(static_cast<double>(levels.size()), ticks * 1.1);
    EXPECT_GE(static_cast<double>(levels.size()), ticks * 0.7);
}

// The speakers' echo in the room reaches the microphone 150 ms late and 10 dB down; the echo canceller
// pairs the two capture streams as they arrive, finds the echo and removes it, without ever having to
// resynchronise its pairing.
TEST_F(RecorderOnServer, TheSpeakersEchoInTheMicrophoneIsCancelledWithoutResyncs) {
    auto far = speech("far-echo", std::string(meetingFarText) + " " + meetingNearText, 0, "en+f3");
    rig().setEcho(true, -10);
    auto farPlayer = rig().play("speakers", far.string());
    // A short greeting at the microphone gives the probe its signal while the echo loop settles to the
    // new stream; after it the microphone hears the echo alone.
    auto hello = speech("hello", "hello everyone", 0, "en");
    auto helloPlayer = rig().play("mic-feed", hello.string());
    std::this_thread::sleep_for(300ms);
    auto r = start(options(true, "Rig Microphone"));
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
        << std::get<SessionRecorder::Failure>(r).message << "\n" << allLogs();
    std::this_thread::sleep_for(10s);
    stop();
    rig().setEcho(false);

    std::string ended;
    {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& line : logLines)
            if (line.find("recorder: ended ") != std::string::npos) ended = line;
    }
    ASSERT_FALSE(ended.empty()) << allLogs();
    std::printf("[ measured ] %s\n", ended.substr(ended.find("aecDelayMs=")).c_str());
    EXPECT_EQ(logField(ended, "echoResyncs"), "0") << allLogs();
    EXPECT_NE(logField(ended, "aecDelayMs"), "none") << allLogs();
    const std::string erle = logField(ended, "aecErleDb");
    ASSERT_FALSE(erle.empty()) << allLogs();
    EXPECT_GE(std::stod(erle), 10.0) << allLogs();
}

TEST_F(RecorderOnServer, UnpluggedMicrophoneIsRebuiltByTheWatchdogAndRecordingGoesOn) {
    auto near = speech("near-long", std::string(meetingNearText) + " " + meetingFarText, 0, "en");
    auto player = rig().play("mic-feed", near.string());
    std::this_thread::sleep_for(400ms);
    auto r = start(options(false, "Rig Microphone"));
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
        << std::get<SessionRecorder::Failure>(r).message << "\n" << allLogs();
    std::this_thread::sleep_for(1500ms);
    // Unplugged for good: the capture cannot get its device back and reports the loss; after 2 s of
    // silence the watchdog rebuilds the microphone.
    rig().unplug("mic");
    ASSERT_TRUE(waitForLog("recorder: mic capture lost (", 3s)) << allLogs();
    ASSERT_TRUE(waitForLog("recorder: mic restart #1 (", 6s)) << allLogs();
    rig().plug("mic");
    // A rebuilt capture on the device again: its first signal is logged and the recording grows.
    ASSERT_TRUE(waitForLog("recorder: mic signal after restart #", 10s)) << allLogs();
    auto atSignal = status().durationMs;
    std::this_thread::sleep_for(2s);
    auto later = status().durationMs;
    EXPECT_GT(later - atSignal, 1500) << "recording goes on after the rebuild\n" << allLogs();
    stop();
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_GE(ended[0].payload["micRestarts"].get<int>(), 1);
    EXPECT_GE(eventsNamed("chunk_ready").size(), 1u) << allLogs();
}

// Voice processing comes first in the probe's order without system audio, and with it when the setting
// removes noise. A live microphone gives that mode its signal as soon as it would give raw mode its own
// (the processor's lead-in of zeros does not count against the device), so voice processing is the
// session's mode and the device is never remembered as failing it.
TEST_F(RecorderOnServer, TheProbePicksVoiceProcessingForALiveMicrophoneAndNeverMarksItFailing) {
    struct Case {
        bool systemAudio;
        const char* noiseSetting;
    };
    const Case cases[] = {{false, "none"}, {true, "medium"}};
    auto near = speech("near-probe", std::string(meetingNearText) + " " + meetingFarText, 0, "en");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("systemAudio=") + (c.systemAudio ? "true" : "false") + " setting=" + c.noiseSetting);
        defaults.set(std::string(NoiseCancellation::kDefaultsKey), c.noiseSetting);
        defaults.remove("recorder.voiceProcessingFailed.v1");
        defaults.remove("recorder.microphoneMode.v1");
        {
            std::lock_guard<std::mutex> g(mutex);
            logLines.clear();
        }
        auto player = rig().play("mic-feed", near.string());
        std::this_thread::sleep_for(400ms);
        auto r = start(options(c.systemAudio));
        ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
            << std::get<SessionRecorder::Failure>(r).message << "\n" << allLogs();
        EXPECT_TRUE(std::get<SessionRecorder::StartResult>(r).voiceProcessing) << allLogs();
        EXPECT_TRUE(hasLog("recorder: mic probe mode=vp device=Rig Microphone signal in ")) << allLogs();
        EXPECT_FALSE(hasLog("recorder: mic probe mode=raw")) << allLogs();
        EXPECT_FALSE(defaults.value("recorder.voiceProcessingFailed.v1").has_value()) << allLogs();
        stop();
    }
}

// The default microphone is unplugged in the middle of a session; the recording goes on from the input
// that is the default then (a second microphone that hears only the room). The microphone comes back and
// is made the default again: the capture follows it, and what is said after its return is recorded.
TEST_F(RecorderOnServer, AMicrophoneThatComesBackAsTheDefaultIsRecordedAgain) {
    const auto noise = folder() / "room-noise.wav";
    ASSERT_EQ(runQuietly({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", noise.string(), "synth", "60",
                          "whitenoise", "vol", "0.003"}),
              0);
    auto hello = speech("greeting", "hello everyone, good morning to all of you", 0, "en");
    auto after = speech("after-return", meetingNearText, 0, "en");
    auto room = rig().play("mic2-feed", noise.string());
    auto helloPlayer = rig().play("mic-feed", hello.string());
    std::this_thread::sleep_for(700ms);
    auto r = start(options(false));  // no label: the default input
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
        << std::get<SessionRecorder::Failure>(r).message << "\n" << allLogs();
    ASSERT_TRUE(helloPlayer.wait(10000));

    rig().unplug("mic");
    using Sources = std::vector<std::string>;
    ASSERT_TRUE(eventually([&] { return rig().recordStreamSources("Pendrik Microphone") == Sources{"mic2"}; }, 8000)) << allLogs();
    // The microphone stays away for a while: the recording settles on the room's input.
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(rig().recordStreamSources("Pendrik Microphone"), Sources{"mic2"}) << allLogs();
    rig().plug("mic");
    ASSERT_EQ(rig().pactl("set-default-source mic"), 0);
    EXPECT_TRUE(eventually([&] { return rig().recordStreamSources("Pendrik Microphone") == Sources{"mic"}; }, 8000)) << allLogs();
    {
        auto talker = rig().play("mic-feed", after.string());
        ASSERT_TRUE(talker.wait(30000));
    }
    std::this_thread::sleep_for(1500ms);
    stop();

    // Speech in the stored chunks: far more than the greeting before the unplug.
    const double spokenAfter = double(std::filesystem::file_size(after) - 44) / 2 / 48000 - 0.3;
    double stored = 0;
    for (const auto& e : eventsNamed("chunk_ready")) {
        const DecodedMp3 mp3 = decodeMp3File(e.payload["path"].get<std::string>());
        stored += speechFraction(mp3.samples) * double(mp3.samples.size()) / 16000;
    }
    EXPECT_GT(stored, 0.5 * spokenAfter) << "speech seconds stored " << stored << " of " << spokenAfter << " said\n"
                                         << allLogs();
}

// The recording keeps both ends of a call where they were in time. A mark played into the microphone
// and one played to the speakers a second later come out of the stored chunk a second apart, give or take
// the rig's paths and how the two players started (the system audio is mixed beside the microphone
// captured kOutputReferenceAge, 58 ms, after it). Mixed by how long each stream was held back, the far end
// would come 350 ms later still, after the near end's answers to it. The far end is quiet while the near
// mark plays, so that the echo canceller has nothing to hold the microphone down for.
TEST_F(RecorderOnServer, BothEndsOfTheCallKeepTheirTimingInTheRecording) {
    const auto near = withToneBurst(speech("near-timing", meetingNearText, 0, "en"), "near-mark", 5000, 8000, 200);
    const auto farQuiet = withToneBurst(speech("far-timing", meetingFarText, 0, "en+f3"), "far-quiet", 0, 7400, 1100);
    const auto far = withToneBurst(farQuiet, "far-mark", 3000, 9000, 200);
    auto nearPlayer = rig().play("mic-feed", near.string());
    auto farPlayer = rig().play("speakers", far.string());
    auto r = start(options(true, "Rig Microphone"));
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
        << std::get<SessionRecorder::Failure>(r).message << "\n" << allLogs();
    std::this_thread::sleep_for(11s);
    stop();

    // The chunk that holds both marks.
    std::optional<double> apartMs;
    for (const auto& e : eventsNamed("chunk_ready")) {
        const DecodedMp3 mp3 = decodeMp3File(e.payload["path"].get<std::string>());
        const double nearMs = burstMiddleMs(mp3.samples, 5000);
        const double farMs = burstMiddleMs(mp3.samples, 3000);
        std::printf("[ measured ] chunk %s: near mark at %.0f ms, far mark at %.0f ms\n",
                    e.payload["serial"].dump().c_str(), nearMs, farMs);
        if (nearMs >= 0 && farMs > nearMs && farMs - nearMs < 2000) apartMs = farMs - nearMs;
    }
    ASSERT_TRUE(apartMs.has_value()) << allLogs();
    EXPECT_GE(*apartMs, 1000.0 - 250.0) << allLogs();
    EXPECT_LE(*apartMs, 1000.0 + 200.0) << allLogs();
}

// The only output goes away (a headset unplugged) and another is named the default a few hundred
// milliseconds later, as PipeWire's session manager does after the old output's streams have ended. The
// system audio's restart waits for the new output instead of failing, which would leave what the computer
// plays out of the recording until the watchdog's next try two seconds on.
TEST_F(RecorderOnServer, ComputerAudioComesBackFromAnOutputNamedShortlyAfterTheOnlyOneWent) {
    PulseRig own;
    own.speakersAlone();
    // Played all along, so that the outputs' monitors deliver in real time.
    const auto far = speech("far-long", std::string(meetingFarText) + " " + meetingNearText, 0, "en+f3");
    auto before = own.play("speakers", far.string());
    auto r = start(options(true));
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::StartResult>(r))
        << std::get<SessionRecorder::Failure>(r).message << "\n" << allLogs();
    ASSERT_TRUE(std::get<SessionRecorder::StartResult>(r).systemAudio) << allLogs();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(own.pactl("unload-module " + own.module("sink_name=speakers ")), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(own.pactl("load-module module-null-sink sink_name=headset"), 0);
    auto after = own.play("headset", far.string());
    ASSERT_TRUE(waitForLog("recorder: system audio restart #1 (output device", 5s)) << allLogs();
    // The restart holds the recorder's queue until its start has ended: a status asked now comes after it.
    status();
    stop();

    EXPECT_FALSE(hasLog("system audio restart #1 failed")) << allLogs();
    EXPECT_FALSE(hasLog("system audio restart #2")) << allLogs();
    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u) << allLogs();
    const auto& p = ended[0].payload;
    EXPECT_EQ(p["systemRestarts"], 1) << allLogs();
}
