// The audio road: buffers to frames, the system-audio backlog, level events, chunks, unprocessed files,
// and a whole session of spoken speech through scripted captures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <set>

#include "RecorderFixture.h"
#include "support/Mp3Decode.h"
#include "support/Speech.h"

using namespace pill;
using namespace pill::test;

namespace {

// `n` samples of the far end from `at`, played by the computer, and their echo in the microphone, a quarter
// as loud.
// The far end's samples `at`…`at + n` to the system audio, and to the microphone their echo (a quarter
// as loud) as it was `lateSamples` earlier: silence before the far end began.
void deliverWithEcho(ScriptedSystemAudio& system, ScriptedMicrophone& mic, const std::vector<int16_t>& far,
                     size_t at, size_t n, size_t lateSamples = 0) {
    std::span<const int16_t> block(far.data() + at, n);
    std::vector<int16_t> echo(n, 0);
    for (size_t k = 0; k < n; ++k)
        if (at + k >= lateSamples) echo[k] = static_cast<int16_t>(far[at + k - lateSamples] / 4);
    system.deliver(block);
    mic.deliver(echo);
}

double rmsOf(const std::vector<int16_t>& s) {
    double sum = 0;
    for (int16_t v : s) sum += static_cast<double>(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size())) / 32768.0;
}

// The system audio of one 64 ms block, a sine of the block's own frequency, so that the stored recording
// tells which block each stretch came from.
double blockHz(int block) { return 250.0 + 35.0 * block; }
std::vector<int16_t> systemBlock(int block) {
    std::vector<int16_t> out(1024);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * blockHz(block) * double(i) / 16000.0));
    return out;
}
double powerAt(const int16_t* x, size_t n, double hz) {
    const double w = 2 * M_PI * hz / 16000.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The decoded audio of every chunk stored, in order.
std::vector<int16_t> storedAudio(const std::vector<RecordedEvent>& chunksReady) {
    std::vector<int16_t> stored;
    for (const auto& ready : chunksReady) {
        const DecodedMp3 mp3 = decodeMp3File(ready.payload["path"].get<std::string>());
        stored.insert(stored.end(), mp3.samples.begin(), mp3.samples.end());
    }
    return stored;
}

// The block (systemBlock) each sounding 32 ms window of the stored audio carries, 16 ms apart, in the
// order stored.
std::vector<int> heardBlocks(const std::vector<int16_t>& stored, int blocks) {
    std::vector<int> heard;
    for (size_t at = 0; at + 512 <= stored.size(); at += 256) {
        if (rmsOf(std::vector<int16_t>(stored.begin() + at, stored.begin() + at + 512)) < 0.01) continue;
        int best = 0;
        double bestPower = 0;
        for (int block = 0; block < blocks; ++block) {
            const double power = powerAt(stored.data() + at, 512, blockHz(block));
            if (power > bestPower) bestPower = power, best = block;
        }
        heard.push_back(best);
    }
    return heard;
}

// "3 4 5 …": the blocks heard, each run once.
std::string orderOf(const std::vector<int>& heard) {
    std::string order;
    for (size_t i = 0; i < heard.size(); ++i) {
        if (i == 0 || heard[i] != heard[i - 1]) order += std::to_string(heard[i]) + " ";
    }
    return order;
}

// Nothing heard again after a later block (a step back of one is a window straddling two blocks), and
// each of `expected` heard. Fatal for the first; `order` (orderOf) names what was heard.
void expectHeardOnceInOrder(const std::vector<int>& heard, const std::set<int>& expected, const std::string& order) {
    for (size_t i = 1; i < heard.size(); ++i) {
        ASSERT_GE(heard[i], heard[i - 1] - 1) << "stored again or out of order: " << order;
    }
    const std::set<int> seen(heard.begin(), heard.end());
    for (int block : expected) EXPECT_TRUE(seen.count(block)) << "block " << block << " lost: " << order;
}

// The blocks from `first` up to, not including, `end`.
std::set<int> blocksBetween(int first, int end) {
    std::set<int> blocks;
    for (int block = first; block < end; ++block) blocks.insert(block);
    return blocks;
}

// How many of the stored samples sound, in 4 ms steps.
size_t soundingSamples(const std::vector<int16_t>& stored) {
    size_t sounding = 0;
    for (size_t at = 0; at + 64 <= stored.size(); at += 64) {
        if (rmsOf(std::vector<int16_t>(stored.begin() + at, stored.begin() + at + 64)) >= 0.01) sounding += 64;
    }
    return sounding;
}

}  // namespace

class AudioRoad : public RecorderFixture {
protected:
    // A call: the far end to the latest system-audio capture and its echo to the latest microphone (as it
    // was `lateSamples` earlier), 1024 samples at a time, each taken in and the clock moving with it.
    void playCall(const std::vector<int16_t>& far, size_t lateSamples = 0) {
        auto mic = captures->lastMicrophone();
        auto system = captures->lastSystemAudio();
        for (size_t at = 0; at < far.size(); at += 1024) {
            deliverWithEcho(*system, *mic, far, at, std::min<size_t>(1024, far.size() - at), lateSamples);
            drain();
            advance(64);
        }
    }
};

TEST_F(AudioRoad, BufferBytesBecomeLittleEndianSamplesAndAnOddByteIsIgnored) {
    std::vector<uint8_t> bytes(641, 0);
    bytes[0] = 0x34;
    bytes[1] = 0x12;
    bytes[2] = 0x00;
    bytes[3] = 0x80;
    auto s = SessionRecorder::samples(bytes.data(), bytes.size());
    ASSERT_EQ(s.size(), 320u);
    EXPECT_EQ(s[0], 0x1234);
    EXPECT_EQ(s[1], -32768);
}

TEST_F(AudioRoad, EveryWholeFrameIsCountedAndAPartialFrameWaits) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    mic->deliver(constant(1500, 1000));
    drain();
    EXPECT_EQ(status().durationMs, 64);  // one frame of 1024; 476 samples wait
    mic->deliver(constant(600, 1000));
    drain();
    EXPECT_EQ(status().durationMs, 128);
}

TEST_F(AudioRoad, SystemAudioDrivesTheRecordingWhenTheMicrophoneFallsSilent) {
    startOk(options("s1", true));
    auto mic = captures->lastMicrophone();
    auto system = captures->lastSystemAudio();
    mic->deliver(constant(1024, 500));
    drain();
    system->deliver(constant(4400, 2000));
    drain();
    advance(500, 100);
    system->deliver(constant(160, 2000));  // 500 ms without microphone audio
    drain();
    auto driving = logsContaining("system audio is driving the recording");
    ASSERT_EQ(driving.size(), 1u);
    EXPECT_EQ(driving[0], "recorder: no mic audio for 500ms; system audio is driving the recording");
    system->deliver(constant(320, 2000));
    drain();
    EXPECT_EQ(logsContaining("system audio is driving the recording").size(), 1u) << "written once";
    advance(100, 100);
    mic->deliver(constant(1024, 500));
    drain();
    EXPECT_EQ(logsContaining("recorder: mic audio resumed after 600ms; mic paces the recording again").size(), 1u);
    stop(std::nullopt);
    auto ended = eventsNamed("session.ended")[0].payload;
    // What the canceller had not handed back when the driving began (the drain of its held microphone
    // paired all that had come, and the output still owed its delay's worth), then 320 more while driving.
    const auto owed = static_cast<int64_t>(EchoCanceller().referenceOutputPrefill());
    EXPECT_EQ(ended["systemDrivenMs"], (owed + 320) * 1000 / 16000);
    EXPECT_EQ(ended["systemAudioSamples"], 4400 + 160 + 320);
    EXPECT_EQ(ended["systemAudioPeak"], 2000);
}

// The captures' buffers wait in their inboxes until the recorder takes them in; a take that comes late
// (a busy machine, a long store write) is no gap in the microphone, which is measured between the buffers'
// arrivals.
TEST_F(AudioRoad, ALateTakeDoesNotHandTheRecordingToTheSystemAudio) {
    startOk(options("s1", true));
    auto mic = captures->lastMicrophone();
    auto system = captures->lastSystemAudio();
    mic->deliver(constant(1600, 500));
    system->deliver(constant(1600, 2000));
    drain();
    clock.advance(100);
    system->deliver(constant(3200, 2000));  // both arrive 100 ms after the last microphone buffer …
    mic->deliver(constant(3200, 500));
    clock.advance(600);  // … and are taken in 600 ms later
    drain();
    EXPECT_TRUE(logsContaining("system audio is driving the recording").empty());
    // A real gap still hands it over: system audio that arrives 600 ms after the microphone's last buffer.
    system->deliver(constant(160, 2000));
    drain();
    EXPECT_EQ(logsContaining("recorder: no mic audio for 600ms; system audio is driving the recording").size(), 1u);
}

// A stop that comes late (the queue was held up) takes in what waited as the buffers they were, with their
// arrival times, before the microphone lets out what it held back: the microphone, which kept delivering,
// still paces the recording to its end, and the system audio is not handed the recording.
TEST_F(AudioRoad, ALateStopTakesInWhatWaitedBeforeTheMicrophoneLetsOutItsHold) {
    MicScript holding;
    holding.heldSamples = 8160;
    holding.deliveryDelayMs = 510;
    defaults.set("recording.noiseSuppression", "medium");  // voice processing is probed first
    // The level ticks take the buffers in on every third tick: whichever tick the hold-up ends on, the
    // stop is the first take after it at least once.
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        captures->scriptMicrophones({holding});
        const std::string id = "late-" + std::to_string(phase);
        ASSERT_TRUE(startOk(options(id, true)).voiceProcessing);
        auto mic = captures->lastMicrophone();
        auto system = captures->lastSystemAudio();
        for (int i = 0; i < 20; ++i) {
            system->deliver(tone(1600, 2000));
            mic->deliver(tone(1600));
            advance(100, 100);
        }
        advance(64 * phase, 64);
        // The queue is held up while both streams go on for 800 ms; the stop comes behind.
        std::promise<void> release = holdQueue();
        for (int i = 0; i < 8; ++i) {
            clock.advance(100);
            system->deliver(tone(1600, 2000));
            mic->deliver(tone(1600));
        }
        std::promise<SessionRecorder::Result<SessionRecorder::StopResult>> stopped;
        recorder->stop(std::nullopt, [&](auto r) { stopped.set_value(std::move(r)); });
        release.set_value();
        ASSERT_TRUE(std::holds_alternative<SessionRecorder::StopResult>(stopped.get_future().get()));
        auto line = logsContaining("recorder: ended " + id + " ");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(logField(line[0], "systemDrivenMs"), "0") << line[0];
    }
    EXPECT_TRUE(logsContaining("system audio is driving the recording").empty());
}

TEST_F(AudioRoad, TheMostNegativeSystemSampleNeverRaisesThePeak) {
    startOk(options("s1", true));
    auto system = captures->lastSystemAudio();
    std::vector<int16_t> buffer = {-32768, -32768, 100, -200};
    system->deliver(buffer);
    drain();
    stop(std::nullopt);
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["systemAudioPeak"], 200);
}

TEST_F(AudioRoad, SystemLevelAtTheSpeechFloorCountsAsSpeechUnlessTheSettingIsHigh) {
    // A square wave whose level is just above 0.00316 (-50 dBFS) and below 0.01.
    for (const char* setting : {"none", "medium", "high"}) {
        SCOPED_TRACE(setting);
        defaults.set("recording.noiseSuppression", setting);
        captures = std::make_shared<ScriptedCaptureFactory>();
        makeRecorder(false);
        clearRecords();
        startOk(options("s1", true));
        auto system = captures->lastSystemAudio();
        advance(500, 100);  // the microphone is silent: system audio alone makes the frames
        for (int i = 0; i < 20; ++i) {
            system->deliver(constant(1024, 104));  // 104 / 32768 = 0.00317
            drain();
        }
        stop(std::nullopt);
        auto line = logsContaining("recorder: ended s1 ");
        ASSERT_EQ(line.size(), 1u);
        bool high = std::string(setting) == "high";
        EXPECT_EQ(logField(line[0], "systemKept"), high ? "0" : "20") << line[0];
        EXPECT_EQ(logField(line[0], "aboveFloor"), high ? "0/20" : "20/20") << line[0];
        EXPECT_EQ(logField(line[0], "floor"), high ? "-40.0dBFS" : "-50.0dBFS");
    }
}

TEST_F(AudioRoad, LevelEventsWaitForTwoReadingsThenGoOutOnePerTick) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    mic->deliver(constant(1024, 3000));
    drain();
    advance(64);
    EXPECT_TRUE(eventsNamed("audio.level").empty()) << "one reading is held back";
    mic->deliver(constant(1024, 3000));
    drain();
    advance(64);
    EXPECT_EQ(eventsNamed("audio.level").size(), 1u);
    advance(64);
    EXPECT_EQ(eventsNamed("audio.level").size(), 2u);
    advance(64);  // ran dry: primes again
    mic->deliver(constant(1024, 3000));
    drain();
    advance(64);
    EXPECT_EQ(eventsNamed("audio.level").size(), 2u);

    // Ten readings at once: only the newest six wait.
    clearRecords();
    mic->deliver(constant(10 * 1024, 3000));
    drain();
    advance(64 * 10);
    auto levels = eventsNamed("audio.level");
    ASSERT_EQ(levels.size(), 6u);
    EXPECT_EQ(levels[0].payload["elapsedMs"], (3 + 5) * 64);  // readings 6..11 of the session, after the first 3
    EXPECT_EQ(levels[5].payload["elapsedMs"], 13 * 64);
    const auto& p = levels[0].payload;
    EXPECT_EQ(p["localSessionId"], "s1");
    EXPECT_TRUE(p["rms"].is_number_float());
    EXPECT_TRUE(p["peak"].is_number_float());
    EXPECT_TRUE(p["isSpeech"].is_boolean());
    EXPECT_EQ(p.size(), 5u);
}

// The voice model runs its frames in batches that span several takes; its count covers every frame all
// the same, and the same frames give the same count however they were taken in.
TEST_F(AudioRoad, TheVoiceModelCountsEveryFrameHoweverTheBuffersAreTakenIn) {
    const auto speech = speechLasting(6.0);
    auto vadSpeechOf = [&](const std::string& id) {
        auto line = logsContaining("recorder: ended " + id + " ");
        EXPECT_EQ(line.size(), 1u);
        return line.empty() ? std::string() : logField(line[0], "vadSpeech");
    };
    startOk(options("one-by-one"));
    feedMic(speech);  // a take after every buffer, the clock moving on
    const auto health = logsContaining("recorder: health one-by-one ");
    ASSERT_EQ(health.size(), 1u);
    stop(std::nullopt);

    startOk(options("in-batches"));
    auto mic = captures->lastMicrophone();
    // The same samples as feedMic() gives, its last short buffer too.
    for (size_t at = 0, n = 0; at < speech.size(); at += 1024) {
        mic->deliver(std::span<const int16_t>(speech.data() + at, std::min<size_t>(1024, speech.size() - at)));
        if (++n % 16 == 0) drain();
    }
    stop(std::nullopt);

    const std::string count = vadSpeechOf("one-by-one");
    EXPECT_GT(std::stoi(count), 0);
    EXPECT_EQ(vadSpeechOf("in-batches"), count);
    // The health line, written with frames of an unfinished batch waiting, counts them too.
    EXPECT_GT(std::stoi(logField(health[0], "vadSpeech")), 0) << health[0];
}

TEST_F(AudioRoad, WithALevelHandlerLevelEventsComeAsTheirDocumentsTextOnly) {
    std::mutex mutex;
    std::vector<std::string> texts;
    recorder->setOnLevel([&](std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex);
        texts.emplace_back(text);
    });
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    mic->deliver(tone(4 * 1024));
    drain();
    advance(64 * 4);
    stop(std::nullopt);
    EXPECT_TRUE(eventsNamed("audio.level").empty());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(texts.size(), 4u);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const auto payload = nlohmann::json::parse(texts[i]);
        EXPECT_EQ(payload.dump(), texts[i]);
        EXPECT_EQ(payload.size(), 5u);
        EXPECT_EQ(payload["localSessionId"], "s1");
        EXPECT_EQ(payload["elapsedMs"], static_cast<int64_t>(i + 1) * 64);
        EXPECT_TRUE(payload["rms"].is_number_float());
        EXPECT_TRUE(payload["peak"].is_number_float());
        EXPECT_TRUE(payload["isSpeech"].is_boolean());
    }
}

TEST_F(AudioRoad, WithoutTheFlagNoUnprocessedFolderIsMade) {
    startOk(options("s1", true));
    captures->lastMicrophone()->deliver(constant(1000, 1));
    drain();
    stop(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "audio-chunks" / "s1" / "unprocessed"));
}

TEST_F(AudioRoad, WithTheFlagBothSignalsAreKeptAsReceived) {
    makeRecorder(true);
    startOk(options("s1", true));
    std::vector<int16_t> micSamples = {1, -2, 3, 32767, -32768};
    captures->lastMicrophone()->deliver(micSamples);
    captures->lastSystemAudio()->deliver(constant(7, 42));
    drain();
    stop(std::nullopt);
    auto folder = dir / "audio-chunks" / "s1" / "unprocessed";
    EXPECT_EQ(std::filesystem::file_size(folder / "microphone.wav"), 44u + 2 * micSamples.size());
    EXPECT_EQ(std::filesystem::file_size(folder / "system.wav"), 44u + 2 * 7);
    std::ifstream in(folder / "microphone.wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(static_cast<uint8_t>(bytes[44 + 6]), 0xFF);  // 32767 little-endian
    EXPECT_EQ(static_cast<uint8_t>(bytes[44 + 7]), 0x7F);
}

TEST_F(AudioRoad, AnUnprocessedFileThatCannotBeOpenedIsLoggedAndRecordingGoesOn) {
    makeRecorder(true);
    std::filesystem::create_directories(dir / "audio-chunks" / "s1" / "unprocessed" / "system.wav");
    startOk(options("s1", true));
    EXPECT_EQ(logsContaining("recorder: could not open unprocessed system.wav: ").size(), 1u);
    captures->lastMicrophone()->deliver(constant(2048, 1000));
    captures->lastSystemAudio()->deliver(constant(100, 5));
    drain();
    EXPECT_EQ(status().durationMs, 128);
}

// A whole session: ten seconds of spoken speech into the microphone, then stop.
TEST_F(AudioRoad, SpokenSpeechBecomesStoredChunksWithRowsAndEvents) {
    startOk(options("s1"));
    int64_t startedAt = clock.uptimeMs();
    feedMic(speechLasting(10.0));
    int64_t drivenMs = clock.uptimeMs() - startedAt;
    auto stopped = std::get<SessionRecorder::StopResult>(stop(std::string("s1")));

    auto ended = eventsNamed("session.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload["reason"], "stopped");
    int64_t durationMs = ended[0].payload["durationMs"];
    EXPECT_NEAR(durationMs, 10000 + kEchoHeldMs, 64);
    EXPECT_EQ(stopped.durationMs, durationMs);

    auto ready = eventsNamed("chunk_ready");
    ASSERT_GE(ready.size(), 1u);
    EXPECT_EQ(stopped.chunkCount, static_cast<int64_t>(ready.size()));
    auto serials = chunkSerials("s1");
    ASSERT_EQ(serials.size(), ready.size()) << "one chunk_ready per row";
    int64_t storedMs = 0;
    std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (size_t i = 0; i < ready.size(); ++i) {
        const auto& p = ready[i].payload;
        EXPECT_EQ(serials[i], static_cast<int64_t>(i + 1));
        EXPECT_EQ(p["serial"], static_cast<int64_t>(i + 1));
        EXPECT_EQ(p["chunkName"], std::to_string(i + 1) + ".mp3");
        EXPECT_EQ(p["localSessionId"], "s1");
        EXPECT_TRUE(std::regex_match(p["chunkId"].get<std::string>(), uuid)) << p["chunkId"];
        EXPECT_EQ(p["chunkTime"], clock.epochMs());
        std::filesystem::path path = p["path"].get<std::string>();
        EXPECT_EQ(path, dir / "audio-chunks" / "s1" / (std::to_string(i + 1) + ".mp3"));
        DecodedMp3 mp3 = decodeMp3File(path);
        EXPECT_EQ(mp3.sampleRate, 16000);
        EXPECT_EQ(mp3.channels, 1);
        EXPECT_GT(rmsOf(mp3.samples), 0.02) << "the chunk holds speech, not silence";
        // The voice model hears speech in the decoded chunk.
        SileroVad vad{std::filesystem::path(PILL_RESOURCE_DIR)};
        int frames = 0;
        int speech = 0;
        for (size_t at = 0; at + 1024 <= mp3.samples.size(); at += 1024) {
            std::vector<float> unit(1024);
            for (size_t k = 0; k < 1024; ++k) unit[k] = mp3.samples[at + k] / 32768.0f;
            ++frames;
            if (vad.process(unit) >= 0.5f) ++speech;
        }
        EXPECT_GT(speech, frames / 3) << "speech frames " << speech << " of " << frames;
        storedMs += p["durationMs"].get<int64_t>();
    }
    EXPECT_GT(storedMs, 5000) << "most of the speech is kept";
    EXPECT_EQ(ended[0].payload["chunkCount"], static_cast<int64_t>(ready.size()));
    auto row = sessionRow("s1");
    EXPECT_EQ(row->status, "ended");

    // One level event per 64 ms of driven clock once two readings waited.
    auto levels = eventsNamed("audio.level");
    EXPECT_NEAR(static_cast<double>(levels.size()), static_cast<double>(drivenMs) / 64.0, 3.0);
    bool anySpeech = false;
    for (const auto& l : levels) anySpeech = anySpeech || l.payload["isSpeech"].get<bool>();
    EXPECT_TRUE(anySpeech);
}

// Speech played by the computer, its echo in the microphone: the session keeps the call.
TEST_F(AudioRoad, SpokenSpeechFromTheComputerIsRecordedBesideTheMicrophone) {
    startOk(options("s1", true));
    playCall(speechLasting(10.0));
    stop(std::nullopt);
    auto ended = eventsNamed("session.ended")[0].payload;
    EXPECT_EQ(ended["systemAudioSamples"], 160000);
    EXPECT_NEAR(ended["durationMs"].get<int64_t>(), 10000 + kEchoHeldMs, 64);
    EXPECT_GE(eventsNamed("chunk_ready").size(), 1u);
    auto line = logsContaining("recorder: ended s1 ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_GT(std::stoi(logField(line[0], "callAudioMs")), 5000) << line[0];
    EXPECT_GT(std::stoi(logField(line[0], "systemKept")), 50) << line[0];
}

// However long the buffers of both captures gather between two takes, they are taken in as they
// arrived: the echo canceller pairs each microphone buffer with the reference that came before it, as it
// would have at each arrival, and never has to resynchronise.
TEST_F(AudioRoad, BothCapturesBuffersAreTakenInAsTheyArrived) {
    startOk(options("s1", true));
    auto mic = captures->lastMicrophone();
    auto system = captures->lastSystemAudio();
    auto far = speechLasting(6.0);
    // 640 samples (40 ms) at a time, as the captures deliver; 6 s handed over before the one take.
    for (size_t at = 0; at + 640 <= far.size(); at += 640) deliverWithEcho(*system, *mic, far, at, 640);
    drain();
    stop(std::nullopt);
    auto line = logsContaining("recorder: ended s1 ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(logField(line[0], "echoResyncs"), "0") << line[0];
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["systemAudioSamples"], 6 * 16000);
}

// A voice-processed microphone hands its audio over its processor's delay after it was captured (512 ms
// here: 8 blocks). The recorder tells its echo canceller so, which then pairs the microphone with the
// system audio by when each was captured: AEC3 finds the echo the lead after its far end, as with a raw
// microphone, and the recording keeps both ends where they were in time. Paired by arrival, AEC3 has to
// reach back the delay further, and the system audio would sit that much early in the mix.
TEST_F(AudioRoad, AVoiceProcessedMicrophoneIsPairedWithTheSystemAudioByWhenItWasCaptured) {
    MicScript told, untold;
    told.deliveryDelayMs = 512;
    captures->scriptMicrophones({told, untold});
    defaults.set("recording.noiseSuppression", "medium");  // voice processing is probed first
    for (const int64_t reported : {int64_t{512}, int64_t{0}}) {
        SCOPED_TRACE("delay reported " + std::to_string(reported) + " ms");
        const std::string id = reported ? "told" : "untold";
        ASSERT_TRUE(startOk(options(id, true)).voiceProcessing);
        // The microphone's echo of what the system played 512 ms (8 blocks) ago.
        constexpr size_t kLateSamples = 8 * 1024;
        playCall(speechLasting(12.0), kLateSamples);
        stop(std::nullopt);
        auto line = logsContaining("recorder: ended " + id + " ");
        ASSERT_EQ(line.size(), 1u);
        std::printf("[ measured ] %s\n", line[0].substr(line[0].find("aecDelayMs=")).c_str());
        EXPECT_EQ(logField(line[0], "echoResyncs"), "0") << line[0];
        ASSERT_NE(logField(line[0], "aecDelayMs"), "none") << line[0];
        const int64_t untoldDelayMs = reported ? 0 : int64_t{kLateSamples / 16};
        EXPECT_NEAR(std::stoi(logField(line[0], "aecDelayMs")), ReferenceLead::kTarget / 16 + untoldDelayMs, 24)
            << line[0];
        EXPECT_GE(std::stod(logField(line[0], "aecErleDb")), 10.0) << line[0];
    }
}

// What a voice-processed microphone held back comes at once when the recording stops, its end captured
// just then: its arrival must not move the canceller's microphone clock, or the canceller would seat the
// system audio beside it half a second off.
TEST_F(AudioRoad, TheHeldMicrophoneLetOutAtTheStopKeepsItsPairingWithTheSystemAudio) {
    MicScript holding;
    holding.heldSamples = 8192;
    holding.deliveryDelayMs = 512;
    captures->scriptMicrophones({holding});
    defaults.set("recording.noiseSuppression", "medium");  // voice processing is probed first
    ASSERT_TRUE(startOk(options("s1", true)).voiceProcessing);
    playCall(speechLasting(6.0));
    stop(std::nullopt);
    auto line = logsContaining("recorder: ended s1 ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(logField(line[0], "echoResyncs"), "0") << line[0];
}

// A voice-processed microphone that stalls while the computer plays: half a second on, the system audio
// carries the recording. What the user said last before the stall, the half second the microphone's
// processor held back, is recorded all the same, in its place before the system audio of the stall,
// whatever comes next: a stop, a pause, a restart of the microphone by a wake or by the watchdog, or the
// microphone coming back for a second before the stop.
enum class AfterTheStall { stop, pause, wake, watchdogRestart, microphoneBack };

struct StallOfAHoldingMicrophone {
    const char* name;
    AfterTheStall next;
};

void PrintTo(const StallOfAHoldingMicrophone& c, std::ostream* out) { *out << c.name; }

class HoldingMicrophoneStalls : public RecorderFixture,
                                public ::testing::WithParamInterface<StallOfAHoldingMicrophone> {};

TEST_P(HoldingMicrophoneStalls, ItsLastHalfSecondIsRecordedBeforeTheSystemAudioOfTheStall) {
    const StallOfAHoldingMicrophone c = GetParam();
    MicScript holding;
    holding.heldSamples = 8160;
    holding.deliveryDelayMs = 510;
    captures->scriptMicrophones({holding});
    defaults.set("recording.noiseSuppression", "medium");  // voice processing is probed first
    ASSERT_TRUE(startOk(options(c.name, true)).voiceProcessing);
    auto mic = captures->lastMicrophone();
    auto system = captures->lastSystemAudio();
    // Three seconds said while the computer is silent; the microphone hands the last 510 ms of them on only
    // when it delivers more, or lets its hold out.
    constexpr int kSaidBlocks = 47;  // 3008 ms
    for (int k = 0; k < kSaidBlocks; ++k) {
        mic->deliver(tone(1024));
        system->deliver(constant(1024, 0));
        drain();
        advance(64);
    }
    // Then the microphone stalls while the computer plays.
    const std::vector<int16_t> played = systemBlock(0);
    auto play = [&](int blocks) {
        for (int k = 0; k < blocks; ++k) {
            system->deliver(played);
            drain();
            advance(64);
        }
    };
    play(16);
    ASSERT_EQ(logsContaining("system audio is driving the recording").size(), 1u);
    switch (c.next) {
    case AfterTheStall::stop: break;
    case AfterTheStall::pause: ASSERT_TRUE(std::holds_alternative<bool>(pause(c.name))); break;
    case AfterTheStall::wake:
        recorder->handleWake();
        drain();
        ASSERT_EQ(logsContaining("recorder: mic restart #1 (wake)").size(), 1u);
        play(4);
        break;
    case AfterTheStall::watchdogRestart:
        play(24);
        ASSERT_EQ(logsContaining("recorder: mic restart #1 (no audio for").size(), 1u);
        play(4);
        break;
    case AfterTheStall::microphoneBack:
        for (int k = 0; k < 16; ++k) {
            mic->deliver(tone(1024));
            system->deliver(constant(1024, 0));
            drain();
            advance(64);
        }
        ASSERT_EQ(logsContaining("mic paces the recording again").size(), 1u);
        break;
    }
    stop(std::nullopt);
    const int saidAfterMs = c.next == AfterTheStall::microphoneBack ? 16 * 64 : 0;

    // Each 16 ms of the stored audio that sounds: the microphone's 1 kHz tone, or the played 250 Hz.
    const std::vector<int16_t> stored = storedAudio(eventsNamed("chunk_ready"));
    int64_t saidBeforeMs = 0, saidMs = 0;
    bool heardPlayed = false;
    for (size_t at = 0; at + 512 <= stored.size(); at += 256) {
        if (rmsOf(std::vector<int16_t>(stored.begin() + at, stored.begin() + at + 512)) < 0.01) continue;
        if (powerAt(stored.data() + at, 512, 1000.0) > powerAt(stored.data() + at, 512, blockHz(0))) {
            saidMs += 16;
            if (!heardPlayed) saidBeforeMs += 16;
        } else {
            heardPlayed = true;
        }
    }
    std::printf("[ measured ] %s: %lld ms of the microphone before the system audio, %lld ms in all\n", c.name,
                static_cast<long long>(saidBeforeMs), static_cast<long long>(saidMs));
    ASSERT_TRUE(heardPlayed);
    EXPECT_NEAR(saidBeforeMs, kSaidBlocks * 64, 48) << "what was said before the stall, its held half second included";
    EXPECT_NEAR(saidMs, kSaidBlocks * 64 + saidAfterMs, 64) << "what was said after the stall";
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldingMicrophoneStalls,
                         ::testing::Values(StallOfAHoldingMicrophone{"stop", AfterTheStall::stop},
                                           StallOfAHoldingMicrophone{"pause", AfterTheStall::pause},
                                           StallOfAHoldingMicrophone{"wake", AfterTheStall::wake},
                                           StallOfAHoldingMicrophone{"watchdogRestart",
                                                                     AfterTheStall::watchdogRestart},
                                           StallOfAHoldingMicrophone{"microphoneBack",
                                                                     AfterTheStall::microphoneBack}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the microphone delivers nothing (a headset drops out, a stalled device), the system audio carries
// the recording on: from where the mix stood, every block once and in order, and again when the
// microphone comes back.
struct SilentMicrophone {
    const char* name;
    int silentFrom, silentTo, blocks;
};

void PrintTo(const SilentMicrophone& c, std::ostream* out) { *out << c.name; }

class MicrophoneFallsSilent : public RecorderFixture, public ::testing::WithParamInterface<SilentMicrophone> {};

TEST_P(MicrophoneFallsSilent, TheSystemAudioGoesOnWithNothingLostRepeatedOrReordered) {
    const SilentMicrophone c = GetParam();
    {
        startOk(options(c.name, true));
        auto mic = captures->lastMicrophone();
        auto system = captures->lastSystemAudio();
        for (int block = 0; block < c.blocks; ++block) {
            system->deliver(systemBlock(block));
            if (block < c.silentFrom || block >= c.silentTo) mic->deliver(tone(1024, 3));
            drain();
            advance(64);
        }
        stop(std::nullopt);
        ASSERT_EQ(logsContaining("system audio is driving the recording").size(), 1u);
        const std::vector<int> heard = heardBlocks(storedAudio(eventsNamed("chunk_ready")), c.blocks);
        ASSERT_FALSE(heard.empty());
        // All but the first block (the mix starts in the canceller's silence) and the last (its end is
        // still on its way at the stop).
        ASSERT_NO_FATAL_FAILURE(expectHeardOnceInOrder(heard, blocksBetween(1, c.blocks - 1), orderOf(heard)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MicrophoneFallsSilent,
                         ::testing::Values(SilentMicrophone{"hiccup", 30, 43, 70}, SilentMicrophone{"gone", 30, 1000, 80}),
                         [](const auto& info) { return std::string(info.param.name); });

// The system audio that came just before a stop, a pause, a restart of the microphone or its stall (the
// echo canceller still holds it, or has it in its ring and not paired yet) is recorded, once, in its place,
// wherever the system audio's fragments fall against the microphone's. So it is soon after the canceller
// started over (a resume, a restart), while it holds less of the microphone than its delay line: the system
// audio that came before the microphone's first fragment sits beside the line's opening silence.
enum class Ending { stop, pause, microphoneRestart, microphoneStall };
enum class Reset { none, resume, microphoneRestart };

struct FarEndBeforeAnEnd {
    const char* name;
    int64_t systemAfterMs;  // how long after each microphone fragment the system audio's comes
    Ending ending;
    // What starts the canceller over before the ending; then how many fragments of the microphone come, and
    // how long before each of them the system audio's counterpart (after it, when negative). The system
    // audio's fragments come every 200 ms from the reset on, as many as come before the microphone's last.
    Reset reset = Reset::none;
    int fragmentsAfterReset = 0;
    int64_t systemAheadMs = 0;
};

void PrintTo(const FarEndBeforeAnEnd& c, std::ostream* out) { *out << c.name; }

class FarEndBeforeAnEnding : public RecorderFixture, public ::testing::WithParamInterface<FarEndBeforeAnEnd> {};

TEST_P(FarEndBeforeAnEnding, EveryBlockOfTheSystemAudioIsRecordedOnceInOrder) {
    const FarEndBeforeAnEnd c = GetParam();
    constexpr size_t kFragment = 3200;  // 200 ms, of both captures
    constexpr int kFragments = 10;
    constexpr int kStallFragments = 5;  // of the system audio alone, once the microphone stalled
    constexpr size_t kDropped = SessionRecorder::kFrameSize - 1;  // at most, by a pause or a stop
    // The system audio, part by part: a reset starts a new part on a block of its own. The blocks checked
    // are those given whole and out of reach of the frame a pause or a stop drops because it is not full.
    std::vector<int16_t> far;
    int blocks = 0;
    std::set<int> whole;
    auto addPart = [&](size_t samples, bool endsInDrop) {
        for (size_t at = 0; at < samples; at += 1024, ++blocks) {
            const std::vector<int16_t> block = systemBlock(blocks);
            const size_t n = std::min<size_t>(1024, samples - at);
            far.insert(far.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
            if (at + 1024 + (endsInDrop ? kDropped : 0) <= samples) whole.insert(blocks);
        }
    };
    const int64_t lastMicAfterResetMs = c.systemAheadMs + 200 * (c.fragmentsAfterReset - 1);
    const int systemAfterReset = lastMicAfterResetMs < 0 ? 0 : static_cast<int>(lastMicAfterResetMs / 200) + 1;
    const size_t lastFragments =
        static_cast<size_t>(systemAfterReset + (c.ending == Ending::microphoneStall ? kStallFragments : 0));
    const bool endsInDrop = c.ending != Ending::microphoneRestart;
    const int drops = (c.reset == Reset::resume ? 1 : 0) + (endsInDrop ? 1 : 0);
    if (c.reset == Reset::none) {
        addPart(kFragment * (kFragments + lastFragments), endsInDrop);
    } else {
        addPart(kFragment * kFragments, c.reset == Reset::resume);
        addPart(kFragment * lastFragments, endsInDrop);
    }
    size_t given = 0;
    auto giveSystemAudio = [&] {
        captures->lastSystemAudio()->deliver(std::span<const int16_t>(far).subspan(given, kFragment));
        given += kFragment;
    };

    startOk(options(c.name, true));
    for (int k = 0; k < kFragments; ++k) {
        captures->lastMicrophone()->deliver(tone(kFragment, 3));
        advance(c.systemAfterMs, 50);
        giveSystemAudio();
        advance(200 - c.systemAfterMs, 50);
    }
    switch (c.reset) {
    case Reset::none: break;
    case Reset::resume:
        ASSERT_TRUE(std::holds_alternative<bool>(pause(c.name)));
        advance(1000, 50);
        ASSERT_TRUE(std::holds_alternative<SessionRecorder::Nothing>(resume(c.name)));
        break;
    case Reset::microphoneRestart:
        recorder->handleWake();
        drain();
        ASSERT_EQ(logsContaining("recorder: mic restart #1 (wake)").size(), 1u);
        break;
    }
    // In the order they come, the system audio's fragment k 200k ms after the reset's, the microphone's
    // systemAheadMs later; the system audio goes on in the same steps.
    int64_t nowMs = std::min<int64_t>(0, c.systemAheadMs);
    auto at = [&](int64_t ms) {
        advance(ms - nowMs, 50);
        nowMs = ms;
    };
    for (int system = 0, mic = 0; mic < c.fragmentsAfterReset;) {
        const int64_t micAt = c.systemAheadMs + 200 * mic;
        if (system < systemAfterReset && 200 * system <= micAt) {
            at(200 * system++);
            giveSystemAudio();
        } else {
            at(micAt);
            captures->lastMicrophone()->deliver(tone(kFragment, 3));
            ++mic;
        }
    }
    at(200 * systemAfterReset);
    switch (c.ending) {
    case Ending::stop: break;
    case Ending::pause: ASSERT_TRUE(std::holds_alternative<bool>(pause(c.name))); break;
    case Ending::microphoneRestart:
        recorder->handleWake();
        drain();
        ASSERT_EQ(logsContaining("recorder: mic restart #1 (wake)").size(),
                  c.reset == Reset::microphoneRestart ? 2u : 1u);
        // The recording goes on, in silence.
        for (int k = 0; k < 5; ++k) {
            captures->lastMicrophone()->deliver(constant(kFragment, 0));
            captures->lastSystemAudio()->deliver(constant(kFragment, 0));
            advance(200, 50);
        }
        break;
    case Ending::microphoneStall:
        for (int k = 0; k < kStallFragments; ++k) {
            giveSystemAudio();
            advance(200, 50);
        }
        ASSERT_EQ(logsContaining("system audio is driving the recording").size(), 1u);
        break;
    }
    stop(std::nullopt);
    ASSERT_EQ(given, far.size());
    const std::vector<int16_t> stored = storedAudio(eventsNamed("chunk_ready"));
    const std::vector<int> heard = heardBlocks(stored, blocks);
    const std::string order = orderOf(heard);
    ASSERT_NO_FATAL_FAILURE(expectHeardOnceInOrder(heard, whole, order));
    // As long as it was, so nothing twice: the whole of it, but for what a stop or a pause drops because it
    // does not fill a frame, within the 4 ms steps and the encoder's smear at either end.
    const size_t sounding = soundingSamples(stored);
    const size_t dropped = static_cast<size_t>(drops) * kDropped;
    std::printf("[ measured ] %s: %zu of %zu samples sounding; %s\n", c.name, sounding, given, order.c_str());
    EXPECT_GE(sounding + dropped + 128, given) << order;
    EXPECT_LE(sounding, given + 128) << order;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FarEndBeforeAnEnding,
    ::testing::Values(FarEndBeforeAnEnd{"stopTogether", 0, Ending::stop},
                      FarEndBeforeAnEnd{"stop100MsApart", 100, Ending::stop},
                      FarEndBeforeAnEnd{"stop150MsApart", 150, Ending::stop},
                      FarEndBeforeAnEnd{"pauseTogether", 0, Ending::pause},
                      FarEndBeforeAnEnd{"pause150MsApart", 150, Ending::pause},
                      FarEndBeforeAnEnd{"restartTogether", 0, Ending::microphoneRestart},
                      FarEndBeforeAnEnd{"restart100MsApart", 100, Ending::microphoneRestart},
                      FarEndBeforeAnEnd{"restart150MsApart", 150, Ending::microphoneRestart},
                      FarEndBeforeAnEnd{"resumeThenStop150MsAhead", 0, Ending::stop, Reset::resume, 2, 150},
                      FarEndBeforeAnEnd{"resumeThenStop190MsAhead", 100, Ending::stop, Reset::resume, 1, 190},
                      FarEndBeforeAnEnd{"resumeThenPause190MsAhead", 0, Ending::pause, Reset::resume, 2, 190},
                      FarEndBeforeAnEnd{"resumeThenStall150MsAhead", 0, Ending::microphoneStall, Reset::resume, 2, 150},
                      FarEndBeforeAnEnd{"restartThenStop150MsAhead", 0, Ending::stop, Reset::microphoneRestart, 2, 150},
                      FarEndBeforeAnEnd{"restartThenStall190MsAhead", 100, Ending::microphoneStall,
                                        Reset::microphoneRestart, 1, 190},
                      FarEndBeforeAnEnd{"restartThenRestart190MsAhead", 0, Ending::microphoneRestart,
                                        Reset::microphoneRestart, 2, 190},
                      // The system audio began this long before the microphone after the reset.
                      FarEndBeforeAnEnd{"resumeThenStop480MsAhead", 0, Ending::stop, Reset::resume, 2, 480},
                      FarEndBeforeAnEnd{"resumeThenPause500MsAhead", 0, Ending::pause, Reset::resume, 1, 500},
                      FarEndBeforeAnEnd{"resumeThenStop550MsAhead", 0, Ending::stop, Reset::resume, 1, 550},
                      FarEndBeforeAnEnd{"resumeThenStall590MsAhead", 0, Ending::microphoneStall, Reset::resume, 1, 590},
                      // The system audio begins this long after the microphone's last fragment before a stall.
                      FarEndBeforeAnEnd{"resumeThenStall10MsBehind", 0, Ending::microphoneStall, Reset::resume, 1, -10},
                      FarEndBeforeAnEnd{"resumeThenStall60MsBehind", 0, Ending::microphoneStall, Reset::resume, 2,
                                        -260},
                      FarEndBeforeAnEnd{"restartThenStall150MsBehind", 0, Ending::microphoneStall,
                                        Reset::microphoneRestart, 1, -150},
                      FarEndBeforeAnEnd{"resumeThenStall250MsBehind", 0, Ending::microphoneStall, Reset::resume, 3,
                                        -650}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream that falls quiet for a while or hands over what it held all at once moves the canceller's read
// position when the clocks show it; the system audio it moves over is still recorded, once and in order.
// Both captures take 200 ms fragments, on time but where a case says otherwise, and the recording stops
// at 5 s.
struct StreamGap {
    const char* name;
    int64_t micSilentFromMs = 0, micSilentMs = 0;        // the microphone captures nothing for this long
    int64_t systemHeldFromMs = 0, systemHeldMs = 0;      // the system audio's fragments come at its end
    int64_t systemPausedFromMs = 0, systemPausedMs = 0;  // the system audio captures nothing for this long
};

void PrintTo(const StreamGap& c, std::ostream* out) { *out << c.name; }

class GapInOneStream : public RecorderFixture, public ::testing::WithParamInterface<StreamGap> {};

TEST_P(GapInOneStream, EveryBlockOfTheSystemAudioIsRecordedOnceInOrder) {
    const StreamGap c = GetParam();
    constexpr int64_t kFragmentMs = 200, kEndMs = 5000;
    constexpr size_t kFragment = 3200;
    constexpr size_t kDropped = SessionRecorder::kFrameSize - 1;  // at most, by the stop
    // When each fragment comes, in the order captured.
    auto comes = [](int64_t silentFrom, int64_t silent, int64_t heldFrom, int64_t held) {
        std::vector<int64_t> out;
        for (int64_t start = 0;; start += kFragmentMs) {
            const int64_t captured = start + (start >= silentFrom && silent > 0 ? silent : 0);
            int64_t at = captured + kFragmentMs;
            if (held > 0 && at >= heldFrom && at < heldFrom + held) at = heldFrom + held;
            if (at > kEndMs) return out;
            out.push_back(at);
        }
    };
    const std::vector<int64_t> micAt = comes(c.micSilentFromMs, c.micSilentMs, 0, 0);
    const std::vector<int64_t> systemAt =
        comes(c.systemPausedFromMs, c.systemPausedMs, c.systemHeldFromMs, c.systemHeldMs);

    std::vector<int16_t> far;
    int blocks = 0;
    for (; far.size() < systemAt.size() * kFragment; ++blocks) {
        const std::vector<int16_t> block = systemBlock(blocks);
        far.insert(far.end(), block.begin(), block.end());
    }
    far.resize(systemAt.size() * kFragment);
    // Not the last, which the stop may cut short.
    const int whole = static_cast<int>((far.size() - kDropped) / 1024);

    startOk(options(c.name, true));
    size_t mic = 0, system = 0;
    for (int64_t now = 0; now <= kEndMs; now += 10) {
        for (; mic < micAt.size() && micAt[mic] <= now; ++mic) captures->lastMicrophone()->deliver(tone(kFragment, 3));
        for (; system < systemAt.size() && systemAt[system] <= now; ++system)
            captures->lastSystemAudio()->deliver(std::span<const int16_t>(far).subspan(system * kFragment, kFragment));
        advance(10, 10);
    }
    stop(std::nullopt);
    ASSERT_EQ(system, systemAt.size());

    const std::vector<int16_t> stored = storedAudio(eventsNamed("chunk_ready"));
    const std::vector<int> heard = heardBlocks(stored, blocks);
    const std::string order = orderOf(heard);
    ASSERT_NO_FATAL_FAILURE(expectHeardOnceInOrder(heard, blocksBetween(1, whole), order));
    const size_t sounding = soundingSamples(stored);
    // As long as it was, so nothing twice, within the 4 ms steps and the encoder's smear at either end of
    // each stretch of it: a gap may leave silence inside it, before and after what it moved over.
    const size_t stretches = c.micSilentMs + c.systemHeldMs + c.systemPausedMs > 0 ? 3 : 1;
    std::printf("[ measured ] %s: %zu of %zu samples sounding; %s\n", c.name, sounding, far.size(), order.c_str());
    EXPECT_GE(sounding + kDropped + 128, far.size()) << order;
    EXPECT_LE(sounding, far.size() + 128 * stretches) << order;
}

INSTANTIATE_TEST_SUITE_P(Cases, GapInOneStream,
                         ::testing::Values(StreamGap{"onTime"}, StreamGap{"microphoneSilent100Ms", 2000, 100},
                                           StreamGap{"microphoneSilent250Ms", 2000, 250},
                                           StreamGap{"systemHeld600Ms", 0, 0, 1000, 600},
                                           StreamGap{"systemHeld1000Ms", 0, 0, 1000, 1000},
                                           StreamGap{"systemHeld1600Ms", 0, 0, 1000, 1600},
                                           // The system audio's first fragments after the start, all at once.
                                           StreamGap{"systemFirst600MsAtOnce", 0, 0, 0, 600},
                                           StreamGap{"systemFirst900MsAtOnce", 0, 0, 0, 900},
                                           StreamGap{"systemFirst1200MsAtOnce", 0, 0, 0, 1200},
                                           StreamGap{"systemFirst1500MsAtOnce", 0, 0, 0, 1500},
                                           // Captured from 300 ms on.
                                           StreamGap{"systemFrom300MsFirst1500MsAtOnce", 0, 0, 0, 1500, 0, 300},
                                           StreamGap{"systemPaused316Ms", 0, 0, 0, 0, 2000, 316},
                                           StreamGap{"systemPaused450Ms", 0, 0, 0, 0, 2000, 450}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the microphone silent (stalled, or gone), the system audio carries the recording, and does so again
// after a pause: every second of it is recorded, before the pause and after the resume alike.
TEST_F(AudioRoad, SystemAudioCarryingTheRecordingAloneLosesNothingAcrossAPause) {
    startOk(options("s1", true));
    auto system = captures->lastSystemAudio();
    // A second of system audio in 20 ms buffers, the clock moving with them; what it added to the recording.
    auto second = [&] {
        const int64_t before = status().durationMs;
        for (int i = 0; i < 50; ++i) {
            system->deliver(constant(320, 2000));
            clock.advance(20);
            drain();
        }
        return status().durationMs - before;
    };
    // All but the partial frame that waits.
    EXPECT_EQ(second(), 960);
    ASSERT_TRUE(std::holds_alternative<bool>(pause("s1")));
    advance(1000);
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::Nothing>(resume("s1")));
    EXPECT_EQ(second(), 960) << "the second after the resume, not its last quarter";
    EXPECT_EQ(logsContaining("system audio is driving the recording").size(), 2u);
}

TEST_F(AudioRoad, BuffersThatFindTheInboxFullAreReportedNotLostSilently) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    // 40 s handed over while the queue takes nothing in: the inbox holds 35 one-second buffers.
    for (int i = 0; i < 40; ++i) mic->deliver(constant(16000, 1000));
    drain();
    auto lines = logsContaining("recorder: mic buffers dropped while the recorder was busy: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "recorder: mic buffers dropped while the recorder was busy: 5");
    stop(std::nullopt);
    EXPECT_EQ(eventsNamed("session.ended")[0].payload["micAudioMs"], 35000);
}

TEST_F(AudioRoad, SpeechTheModelHearsButBelowBothLevelsIsNotKept) {
    startOk(options("s1"));
    // Spoken speech some 60 dB down: the merged processor's leveller lifts it for the voice model, but the
    // microphone's own level stays under its threshold.
    auto quiet = speechLasting(6.0);
    for (auto& s : quiet) s = static_cast<int16_t>(s / 1000);
    feedMic(quiet);
    stop(std::nullopt);
    auto line = logsContaining("recorder: ended s1 ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_GT(std::stoi(logField(line[0], "vadSpeech")), 0) << line[0];
    EXPECT_EQ(logField(line[0], "aboveFloor").substr(0, 2), "0/") << line[0];
    EXPECT_EQ(logField(line[0], "chunks"), "0");
    EXPECT_TRUE(eventsNamed("chunk_ready").empty());
}

// While recording, the queue wakes for the level ticks and takes the buffers in on every third of them,
// with no wake-up of its own for the take; while paused, a poll of the same period still empties the
// inboxes, so that a long pause drops nothing and reports no loss.
TEST_F(AudioRoad, LevelTicksTakeTheBuffersInAndAPausedRecorderStillEmptiesItsInbox) {
    startOk(options("s1"));
    auto mic = captures->lastMicrophone();
    // Only the recorder's own timers take anything in here: time moves on, then the queue runs what came due.
    auto tick = [&](int64_t ms) {
        clock.advance(ms);
        recorder->queue().sync([] {});
    };
    mic->deliver(constant(4 * 1024, 3000));
    tick(SessionRecorder::kLevelIntervalMs);
    tick(SessionRecorder::kLevelIntervalMs);
    EXPECT_EQ(status().durationMs, 0) << "taken in before the third tick";
    tick(SessionRecorder::kLevelIntervalMs);
    EXPECT_EQ(status().durationMs, 4 * 64) << "the third tick takes the buffers in";

    ASSERT_TRUE(std::holds_alternative<bool>(pause("s1")));
    // More than the inbox holds (36 s) arrives while paused, 100 ms at a time.
    for (int i = 0; i < 400; ++i) {
        mic->deliver(constant(1600, 3000));
        tick(100);
    }
    ASSERT_TRUE(std::holds_alternative<SessionRecorder::Nothing>(resume("s1")));
    drain();
    EXPECT_TRUE(logsContaining("buffers dropped").empty());
    const int64_t resumedAt = status().durationMs;
    mic->deliver(constant(3 * 1024, 3000));
    for (int i = 0; i < 3; ++i) tick(SessionRecorder::kLevelIntervalMs);
    EXPECT_EQ(status().durationMs, resumedAt + 3 * 64) << "nothing captured while paused is recorded";
}
