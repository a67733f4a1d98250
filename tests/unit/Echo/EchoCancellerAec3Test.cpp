// The echo canceller with the real AEC3 on speech: a far-end voice played back into the microphone is
// removed, a near-end voice speaking at the same time is kept.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Services/Audio/VoiceProcessor.h"
#include "Services/Recording/EchoCanceller.h"
#include "Services/Recording/HighPassFilter.h"
#include "Services/Recording/MicNoiseFloor.h"
#include "Services/Recording/NoiseCancellation.h"
#include "Services/Recording/SpeechChunker.h"
#include "Services/NuboAec/nubo_aec.h"
#include "Services/SampleConversion.h"
#include "support/Speech.h"
#include "FeedByArrival.h"

using namespace pill;

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kLength = 12 * kRate;  // 12 s
constexpr std::size_t kConverged = 5 * kRate;

// Runs `use` over a processor of each configuration the shim offers, named in the test's trace.
void forEveryConfiguration(const std::function<void(nubo_aec_handle*)>& use) {
    for (int aec = 0; aec <= 1; ++aec) {
        for (int agc = 0; agc <= 1; ++agc) {
            for (nubo_aec_ns_level ns : {NUBO_AEC_NS_OFF, NUBO_AEC_NS_LOW, NUBO_AEC_NS_VERY_HIGH}) {
                for (nubo_aec_delay_search search : {NUBO_AEC_DELAY_SEARCH_LIBRARY, NUBO_AEC_DELAY_SEARCH_WIDE}) {
                    SCOPED_TRACE("aec " + std::to_string(aec) + " agc " + std::to_string(agc) + " ns " +
                                 std::to_string(ns) + " search " + std::to_string(search));
                    const nubo_aec_options options{aec, 1, agc, ns, search};
                    nubo_aec_handle* handle = nubo_aec_create_with(&options);
                    ASSERT_NE(handle, nullptr);
                    use(handle);
                    nubo_aec_destroy(handle);
                }
            }
        }
    }
}

// Loops a recording to the given length.
std::vector<float> looped(const std::vector<float>& speech, std::size_t length) {
    std::vector<float> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = speech[i % speech.size()];
    return out;
}

const std::vector<float>& farEnd() {
    static const std::vector<float> speech = looped(
        test::spokenSpeechUnit("The quarterly numbers look better than expected. Sales in the northern region grew "
                               "by twelve percent, and the new product line is ahead of plan. We should talk about "
                               "hiring for the support team before the end of the month.",
                               {"en-us", 50, 170}),
        kLength);
    return speech;
}

const std::vector<float>& nearEnd() {
    static const std::vector<float> speech = looped(
        test::spokenSpeechUnit("I agree with that, but I would like to see the detailed figures first. Could you "
                               "send me the spreadsheet after the meeting, please? Then we can decide on Friday.",
                               {"en+f3", 70, 160}),
        kLength);
    return speech;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// The far end as the microphone hears it: at 0.5 gain, `lateMs` later (earlier when negative: a far-end
// stream that started before the microphone's).
std::vector<float> echoOf(long lateMs) {
    const std::vector<float>& far = farEnd();
    const long late = lateMs * static_cast<long>(kRate) / 1000;
    std::vector<float> echo(kLength, 0.0f);
    for (long i = std::max(0L, late); i < static_cast<long>(kLength) && i - late < static_cast<long>(kLength); ++i)
        echo[static_cast<std::size_t>(i)] = 0.5f * far[static_cast<std::size_t>(i - late)];
    return echo;
}

// Plays the far end into the microphone (echoOf), adds the near end from kConverged when asked,
// and runs both streams through the canceller in 1024-sample blocks. Returns the cleaned microphone,
// realigned with its input.
std::vector<float> cancel(std::size_t delayMs, bool withNearEnd, EchoCanceller& ec) {
    const std::vector<float>& far = farEnd();
    const std::vector<float>& near = nearEnd();
    std::vector<float> mic = echoOf(delayMs);
    if (withNearEnd) {
        for (std::size_t i = kConverged; i < kLength; ++i) mic[i] += near[i];
    }
    std::vector<float> out;
    constexpr std::size_t kBlock = 1024;
    for (std::size_t at = 0; at + kBlock <= kLength; at += kBlock) {
        ec.addReference(std::span<const float>(far).subspan(at, kBlock));
        auto result = ec.process(std::span<const float>(mic).subspan(at, kBlock));
        out.insert(out.end(), result.mic.begin(), result.mic.end());
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ec.heldSamples()));
    return out;
}

// What a voice processor hands out for `microphone` beside `reference` (the output's monitor, at least as
// long), fed in the captures' 200 ms bursts with their arrival times. Not realigned: it comes
// `delaySamples` late. Empty when no processor could be made.
struct VoiceProcessorRun {
    std::vector<int16_t> out;
    std::size_t delaySamples = 0;
};
VoiceProcessorRun throughVoiceProcessor(const std::vector<float>& reference, const std::vector<int16_t>& microphone) {
    constexpr std::size_t kBurst = 3200;
    std::string failure;
    auto processor = VoiceProcessor::create(&failure);
    if (!processor) {
        ADD_FAILURE() << failure;
        return {};
    }
    VoiceProcessorRun run{{}, processor->delaySamples()};
    std::vector<int16_t> out(kBurst);
    for (std::size_t at = 0; at + kBurst <= microphone.size(); at += kBurst) {
        const auto arrivalMs = static_cast<int64_t>((at + kBurst) / 16 + 3);
        processor->addReference(reference.data() + at, kBurst, arrivalMs);
        if (!processor->process(std::span<const int16_t>(microphone).subspan(at, kBurst), out, arrivalMs)) {
            ADD_FAILURE() << "a burst was refused";
        }
        run.out.insert(run.out.end(), out.begin(), out.end());
    }
    EXPECT_EQ(processor->failedFrames(), 0u);
    return run;
}

// The voice processing's output for the far end and its echo (`delayMs` late), realigned with its input;
// `poison` changes the reference first.
std::vector<float> voiceProcessed(std::size_t delayMs, const std::function<void(std::vector<float>&)>& poison = {}) {
    std::vector<float> far = farEnd();
    if (poison) poison(far);
    const std::vector<float> echo = echoOf(static_cast<long>(delayMs));
    std::vector<int16_t> mic(kLength);
    for (std::size_t i = 0; i < kLength; ++i) mic[i] = static_cast<int16_t>(echo[i] * 32767.0f);
    const VoiceProcessorRun run = throughVoiceProcessor(far, mic);
    if (run.out.empty()) return {};
    std::vector<float> cleaned;
    for (int16_t v : run.out) cleaned.push_back(static_cast<float>(v) / 32767.0f);
    cleaned.erase(cleaned.begin(), cleaned.begin() + VoiceProcessor::defaultHoldSamples);
    return cleaned;
}

// The recorder's canceller and the voice processing's, straight through the shim.
nubo_aec_options shimOptions(bool voiceProcessing) {
    if (voiceProcessing) return {1, 0, 1, NUBO_AEC_NS_OFF, NUBO_AEC_DELAY_SEARCH_WIDE};
    return {1, 1, 0, NUBO_AEC_NS_OFF, NUBO_AEC_DELAY_SEARCH_WIDE};
}

// One sample that a stream carries in place of its own.
struct Poison {
    std::size_t at;
    bool inRender;
    float value;
};

// The far end and its echo (40 ms late) through the shim, frame by frame, for `length` samples, with the
// poison if any. Returns the processed capture.
std::vector<float> throughShim(const nubo_aec_options& options, std::size_t length,
                               std::optional<Poison> poison = std::nullopt) {
    nubo_aec_handle* handle = nubo_aec_create_with(&options);
    if (handle == nullptr) {
        ADD_FAILURE() << "no handle";
        return {};
    }
    const std::vector<float>& far = farEnd();
    const std::vector<float> echo = echoOf(40);
    std::vector<float> out;
    float render[160], capture[160];
    for (std::size_t frame = 0; frame + 160 <= length; frame += 160) {
        std::copy_n(far.begin() + static_cast<std::ptrdiff_t>(frame), 160, render);
        std::copy_n(echo.begin() + static_cast<std::ptrdiff_t>(frame), 160, capture);
        if (poison && poison->at >= frame && poison->at < frame + 160)
            (poison->inRender ? render : capture)[poison->at - frame] = poison->value;
        EXPECT_EQ(nubo_aec_analyze_render(handle, render), 0);
        EXPECT_EQ(nubo_aec_process_capture(handle, capture), 0);
        out.insert(out.end(), capture, capture + 160);
    }
    nubo_aec_destroy(handle);
    return out;
}

}  // namespace

TEST(EchoCancellerAec3, TheSpeechFixturesAreSpeech) {
    // Both voices are long enough to loop a little at most, and loud enough to matter.
    EXPECT_GT(db(energy(farEnd(), 0, kLength) / kLength), -40.0);
    EXPECT_GT(db(energy(nearEnd(), 0, kLength) / kLength), -40.0);
}

TEST(EchoCancellerAec3, RemovesFarEndSpeechAndKeepsTheNearEnd) {
    // Up to 400 ms, the latency of some Bluetooth speakers, which the library's own delay search misses.
    for (std::size_t delayMs : {0u, 40u, 150u, 300u, 400u}) {
        SCOPED_TRACE("acoustic delay " + std::to_string(delayMs) + " ms");
        EchoCanceller echoOnly;
        ASSERT_TRUE(echoOnly.hasCanceller());
        const std::vector<float> cleaned = cancel(delayMs, false, echoOnly);
        const std::size_t end = cleaned.size();
        const std::vector<float> echo = echoOf(delayMs);
        const double reductionDb = db(energy(echo, kConverged, end) / energy(cleaned, kConverged, end));

        EchoCanceller doubleTalk;
        const std::vector<float> both = cancel(delayMs, true, doubleTalk);
        const double nearChangeDb = db(energy(both, kConverged, end) / energy(nearEnd(), kConverged, end));

        const EchoCanceller::Stats stats = echoOnly.stats();
        std::printf("[ measured ] delay %zu ms: echo reduced by %.1f dB, near end changed by %+.1f dB; %s\n",
                    delayMs, reductionDb, nearChangeDb, echoOnly.diagnostics().c_str());
        EXPECT_GE(reductionDb, 25.0);
        EXPECT_LE(std::fabs(nearChangeDb), 6.0);
        EXPECT_TRUE(stats.delayMs.has_value());
        EXPECT_EQ(echoOnly.failedFrames(), 0u);
    }
}

// As the recorder feeds it: the system audio in 200 ms fragments, the microphone in 200 ms ones (raw) or
// 100 ms ones (voice processing). Each stream starts at its own moment, and the buffers carry their
// arrival times. AEC3 then gets the far end a fixed
// lead before its echo, so an echo up to 480 ms late is removed however the two streams' fragments fall
// against each other. Seated by arrival order, the fragments' phase adds up to a fragment more to the
// delay AEC3 has to find: with 100 ms fragments at 480 ms the echo went through (reduced by 2 dB) in four
// phases of five.
TEST(EchoCancellerAec3, RemovesFarEndSpeechWhateverTheStreamsPhase) {
    struct Fragments {
        const char* name;
        long micFragment;
    };
    for (const Fragments& fragments : {Fragments{"raw", 3200}, Fragments{"voice processing", 1600}}) {
        for (long referenceStartMs : {0L, 90L, 170L, -60L}) {
            for (long delayMs : {0L, 400L, 480L}) {
                SCOPED_TRACE(std::string(fragments.name) + ", system audio from " + std::to_string(referenceStartMs) +
                             " ms, acoustic delay " + std::to_string(delayMs) + " ms");
                test::CaptureTimeline streams;
                streams.mic.startMs = 0;
                streams.reference.startMs = referenceStartMs;
                streams.mic.fragment = fragments.micFragment;
                streams.reference.fragment = 3200;
                // The microphone hears the far end `delayMs` after the system audio captured it.
                const std::vector<float> echo = echoOf(referenceStartMs + delayMs - streams.mic.startMs);
                auto slice = [](const std::vector<float>& from) {
                    return [&from](long at, long count) {
                        return std::vector<float>(from.begin() + at, from.begin() + at + count);
                    };
                };
                EchoCanceller ec;
                std::vector<float> cleaned;
                // Both streams' samples, up to 100 ms before the fixtures end.
                const long endMs = static_cast<long>(kLength / 16) - 100;
                test::feedByArrival(streams, ec, endMs, slice(echo), slice(farEnd()),
                                    [&](const EchoCanceller::Output& out) {
                                        cleaned.insert(cleaned.end(), out.mic.begin(), out.mic.end());
                                    });
                cleaned.erase(cleaned.begin(), cleaned.begin() + static_cast<std::ptrdiff_t>(ec.heldSamples()));
                const std::size_t end = cleaned.size();
                const double reductionDb = db(energy(echo, kConverged, end) / energy(cleaned, kConverged, end));
                std::printf("[ measured ] %s, system audio from %ld ms, delay %ld ms: echo reduced by %.1f dB; %s\n",
                            fragments.name, referenceStartMs, delayMs, reductionDb, ec.diagnostics().c_str());
                EXPECT_GE(reductionDb, 25.0);
                EXPECT_EQ(ec.resyncs(), 0u);
            }
        }
    }
}

// The microphone's voice processing has an echo canceller of its own, fed in the captures' 200 ms bursts
// with their arrival times.
TEST(VoiceProcessorAec3, RemovesFarEndSpeechAtEveryAcousticDelayUpTo400Ms) {
    for (std::size_t delayMs : {0u, 40u, 150u, 300u, 400u}) {
        SCOPED_TRACE("acoustic delay " + std::to_string(delayMs) + " ms");
        const std::vector<float> echo = echoOf(static_cast<long>(delayMs));
        const std::vector<float> cleaned = voiceProcessed(delayMs);
        ASSERT_FALSE(cleaned.empty());
        const std::size_t end = cleaned.size();
        const double reductionDb = db(energy(echo, kConverged, end) / energy(cleaned, kConverged, end));
        std::printf("[ measured ] voice processing, delay %zu ms: echo reduced by %.1f dB\n", delayMs, reductionDb);
        // The gain control lifts what is left of the echo by up to 12 dB, so less of a reduction shows
        // here than the canceller makes; an echo the canceller misses comes out louder than it went in.
        EXPECT_GE(reductionDb, 15.0);
    }
}

// A meeting as the voice processing hears it: the far end talks alone for 8 s, its echo reaching the
// microphone 200 ms late at a level from a quiet room's to louder than the far end itself, then the person
// at the microphone answers at an ordinary level (peaks about −12 dBFS). What the canceller leaves of the
// echo must stay under the recorder's speech floor (−50 dBFS) with room to spare, and the answer must come
// out at about its own level, with no sample at full scale. The gain control used to climb by 3 dB a second
// on the residual echo (to it, quiet speech) up to 30 dB: the echo came back 15–26 dB below what went in,
// at −56 to −41 dBFS, and the answer came 16 dB louder, its first seconds flattened at full scale.
TEST(VoiceProcessorAec3, AnEchoUpToLouderThanTheFarEndStaysCancelledAndTheAnswerAfterItIsNotDistorted) {
    constexpr std::size_t kFarOnly = 8 * kRate, kTotal = 12 * kRate, kLate = 200 * kRate / 1000;
    constexpr float kAnswerGain = 0.316f;  // −10 dB
    for (double echoDb : {-20.0, -10.0, 0.0, 6.0}) {
        SCOPED_TRACE("echo at " + std::to_string(echoDb) + " dB");
        const auto echoGain = static_cast<float>(std::pow(10.0, echoDb / 20.0));
        std::vector<float> far(kTotal, 0.0f), echo(kTotal, 0.0f), answer(kTotal, 0.0f);
        for (std::size_t i = 0; i < kFarOnly; ++i) far[i] = farEnd()[i];
        for (std::size_t i = kLate; i < kTotal; ++i) echo[i] = echoGain * far[i - kLate];
        for (std::size_t i = kFarOnly; i < kTotal; ++i) answer[i] = kAnswerGain * nearEnd()[i];

        // The microphone's own converter saturates an echo louder than full scale.
        std::vector<int16_t> mic(kTotal);
        for (std::size_t i = 0; i < kTotal; ++i) mic[i] = unitToInt16(echo[i] + answer[i]);
        const VoiceProcessorRun run = throughVoiceProcessor(far, mic);
        ASSERT_EQ(run.out.size(), kTotal);
        std::vector<float> cleaned;
        std::size_t fullScale = 0;
        for (int16_t v : run.out) {
            fullScale += v >= 32767 || v <= -32767;
            cleaned.push_back(int16ToUnit(v));
        }
        cleaned.erase(cleaned.begin(), cleaned.begin() + static_cast<std::ptrdiff_t>(run.delaySamples));
        // Over the far end's last 4 s alone (the canceller has converged), and the answer's last 3.5 s.
        const std::size_t echoFrom = kFarOnly - 4 * kRate, answerFrom = kFarOnly + kRate / 2;
        const std::size_t end = cleaned.size();
        const double reductionDb = db(energy(echo, echoFrom, kFarOnly) / energy(cleaned, echoFrom, kFarOnly));
        const double residualDbfs = db(energy(cleaned, echoFrom, kFarOnly) / static_cast<double>(kFarOnly - echoFrom));
        const double answerChangeDb = db(energy(cleaned, answerFrom, end) / energy(answer, answerFrom, end));
        std::printf("[ measured ] voice processing, echo at %+.0f dB: reduced by %.1f dB to %.1f dBFS; answer changed "
                    "by %+.1f dB; %zu samples at full scale\n",
                    echoDb, reductionDb, residualDbfs, answerChangeDb, fullScale);
        EXPECT_GE(reductionDb, 30.0);
        // Under the speech floor with room to spare, though the gain control lifts it by its largest gain.
        EXPECT_LE(residualDbfs, -55.0);
        // The gain control may lift a talker this quiet by its largest gain, 12 dB, and no more.
        EXPECT_GE(answerChangeDb, -3.0);
        EXPECT_LE(answerChangeDb, 13.0);
        EXPECT_EQ(fullScale, 0u);
    }
}

// A quiet talker under voice processing, as the recorder's microphone gate hears it with the setting
// "high" (the one that tries voice processing first beside system audio): over a −70 dBFS room, a long
// sentence, then one-word answers 2 s apart, the far end silent. The gate measures the microphone before the
// recorder's leveller against an absolute −40 dBFS, so what the gain control leaves a quiet talker at
// decides what is stored: bounded at 6 dB, a −45 dBFS talker kept a third of the sentence's frames and
// three of the eight answers, a −40 dBFS talker three answers at just the chunker's minimum.
TEST(VoiceProcessorAec3, AQuietTalkersAnswersPassTheRecordersGateAtTheHighestSetting) {
    constexpr std::size_t kFrame = 1024, kBurst = 3200;
    const NoiseCancellation setting = NoiseCancellation::aggressiveNoiseCancellation;
    const std::vector<int16_t>& sentence = test::spokenSpeech(test::meetingNearText);
    // The sentence's speech level: the mean power of its 64 ms frames within 30 dB of the loudest.
    double loudest = 0.0;
    std::vector<double> powers;
    for (std::size_t at = 0; at + kFrame <= sentence.size(); at += kFrame) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kFrame; ++i) sum += std::pow(int16ToUnit(sentence[at + i]), 2.0);
        powers.push_back(sum / kFrame);
        loudest = std::max(loudest, sum / kFrame);
    }
    double speechPower = 0.0;
    std::size_t speechFrames = 0;
    for (double p : powers)
        if (p >= loudest / 1000.0) speechPower += p, ++speechFrames;
    const double sentenceDbfs = db(speechPower / static_cast<double>(speechFrames));

    for (double talkerDbfs : {-45.0, -40.0, -35.0}) {
        SCOPED_TRACE("talker at " + std::to_string(talkerDbfs) + " dBFS");
        const auto gain = static_cast<float>(std::pow(10.0, (talkerDbfs - sentenceDbfs) / 20.0));
        std::vector<float> said(3 * kRate, 0.0f);  // the noise floor settles first
        auto say = [&](const std::vector<int16_t>& speech) {
            const std::size_t from = said.size();
            for (int16_t s : speech) said.push_back(gain * int16ToUnit(s));
            said.insert(said.end(), 2 * kRate, 0.0f);
            return std::pair<std::size_t, std::size_t>{from, from + speech.size()};
        };
        say(sentence);
        std::vector<std::pair<std::size_t, std::size_t>> answers;
        for (const char* word : {"Yes.", "Okay.", "No.", "Sure.", "Right.", "Yes.", "Thanks.", "Okay."})
            answers.push_back(say(test::spokenSpeech(word)));
        said.resize((said.size() / kBurst + 1) * kBurst, 0.0f);
        std::mt19937 random(7);
        std::normal_distribution<float> room(0.0f, 0.000316f);  // −70 dBFS

        std::vector<int16_t> mic(said.size());
        for (std::size_t i = 0; i < said.size(); ++i) mic[i] = unitToInt16(said[i] + room(random));
        const VoiceProcessorRun run = throughVoiceProcessor(std::vector<float>(said.size(), 0.0f), mic);
        ASSERT_EQ(run.out.size(), said.size());
        std::vector<float> processed(run.out.begin(), run.out.end());  // at the recorder's scale
        processed.erase(processed.begin(), processed.begin() + static_cast<std::ptrdiff_t>(run.delaySamples));

        // The recorder's microphone gate, frame by frame: hum filter, speech band, the floor's threshold
        // within the setting's limits. Each frame goes to the chunker as its index, so that what it
        // stores tells which frames were kept.
        HighPassFilter hum(120.0f), band(300.0f);
        MicNoiseFloor floor;
        SpeechChunker chunker;
        const NoiseCancellation::DbRange limits = setting.micThresholdLimitsDb();
        const std::size_t frames = processed.size() / kFrame;
        std::vector<bool> kept(frames, false), stored(frames, false);
        auto store = [&](const std::vector<SpeechChunker::Chunk>& chunks) {
            for (const auto& chunk : chunks)
                for (std::size_t at = 0; at < chunk.size(); at += kFrame)
                    stored[static_cast<std::size_t>(chunk[at])] = true;
        };
        std::vector<float> frame(kFrame);
        for (std::size_t k = 0; k < frames; ++k) {
            std::copy_n(processed.begin() + static_cast<std::ptrdiff_t>(k * kFrame), kFrame, frame.begin());
            hum.processInPlace(frame);
            band.processInPlace(frame);
            double sum = 0.0;
            for (float x : frame) sum += static_cast<double>(x) * x;
            const auto micRms = static_cast<float>(std::sqrt(sum / kFrame) / 32768.0);
            kept[k] = micRms >= floor.threshold(limits.lower, limits.upper);
            floor.update(micRms);
            store(chunker.push(std::vector<int16_t>(kFrame, static_cast<int16_t>(k)), kept[k] ? 1.0f : 0.0f));
        }
        store(chunker.flush());

        auto count = [&](const std::vector<bool>& which, std::pair<std::size_t, std::size_t> span) {
            std::size_t n = 0;
            for (std::size_t k = span.first / kFrame; k < std::min(frames, span.second / kFrame + 1); ++k) n += which[k];
            return n;
        };
        const std::pair<std::size_t, std::size_t> sentenceSpan{3 * kRate, 3 * kRate + sentence.size()};
        const std::size_t sentenceKept = count(kept, sentenceSpan);
        const std::size_t sentenceLength = sentence.size() / kFrame;
        std::string perAnswer;
        std::size_t answersStored = 0;
        for (const auto& answer : answers) {
            perAnswer += " " + std::to_string(count(kept, answer));
            answersStored += count(stored, answer) > 0;
        }
        std::printf("[ measured ] voice processing, talker at %.0f dBFS: sentence frames kept %zu/%zu (%.0f %%); "
                    "answers stored %zu/%zu, frames kept per answer:%s\n",
                    talkerDbfs, sentenceKept, sentenceLength, 100.0 * sentenceKept / sentenceLength, answersStored,
                    answers.size(), perAnswer.c_str());
        EXPECT_EQ(answersStored, answers.size());
        // Each stored for its own frames, not for a neighbour's tail or lead-in.
        for (const auto& answer : answers)
            EXPECT_GE(count(kept, answer), static_cast<std::size_t>(chunker.config().minSpeechFrames));
    }
}

// A NaN in the monitor's samples reaches the voice processing's canceller as its reference. The
// microphone goes on being processed (the process is not ended by the library's check; see the shim's
// test), and the echo stays as far down as without it.
TEST(VoiceProcessorAec3, ANaNInTheReferenceNeitherEndsTheProcessNorTheCancellation) {
    const std::vector<float> clean = voiceProcessed(40);
    const std::size_t end = clean.size();
    const std::vector<float> echo = echoOf(40);
    const double cleanDb = db(energy(echo, kConverged, end) / energy(clean, kConverged, end));
    EXPECT_EXIT(
        {
            const std::vector<float> out = voiceProcessed(
                40, [](std::vector<float>& far) { far[kRate + 1600] = std::numeric_limits<float>::quiet_NaN(); });
            const double reductionDb = db(energy(echo, kConverged, end) / energy(out, kConverged, end));
            std::fprintf(stderr, "echo reduced by %.1f dB, by %.1f dB without the NaN\n", reductionDb, cleanDb);
            const bool kept = reductionDb >= 15.0 && std::fabs(reductionDb - cleanDb) <= 3.0;
            std::_Exit(out.size() == end && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// On a busy machine the two capture streams come late, and not together: now the system audio, now the
// microphone is held up for 240 ms and then delivered all at once. The pairing keeps its alignment
// through such delays (no resync), so the echo stays cancelled all along.
TEST(EchoCancellerAec3, SchedulingDelaysOfEitherStreamKeepThePairingAndTheCancellation) {
    constexpr std::size_t kFragment = 640;  // 40 ms, as the captures deliver
    constexpr int64_t kStallMs = 240;
    const std::vector<float>& far = farEnd();
    const std::vector<float> mic = echoOf(40);

    // Fragment k of either stream is ready at (k + 1) × 40 ms. Every second, from 1.5 s on, one of the
    // streams (in turn) is delivered late: what it made during a 240 ms stall arrives when the stall ends.
    struct Delivery {
        int64_t atMs;
        std::size_t order;
        bool isMic;
        std::size_t fragment;
    };
    std::vector<Delivery> deliveries;
    const std::size_t fragments = kLength / kFragment;
    for (std::size_t k = 0; k < fragments; ++k) {
        const auto readyMs = static_cast<int64_t>((k + 1) * 40);
        for (bool isMic : {k % 2 == 1, k % 2 == 0}) {  // either one first, in turn
            int64_t atMs = readyMs;
            const int64_t second = (readyMs - 1500) / 1000;
            const int64_t stallStart = 1500 + second * 1000;
            const bool stalledStream = (second % 2 == 0) != isMic;  // the reference first, then the microphone
            if (readyMs >= 1500 && readyMs < stallStart + kStallMs && stalledStream) atMs = stallStart + kStallMs;
            deliveries.push_back({atMs, deliveries.size(), isMic, k});
        }
    }
    std::stable_sort(deliveries.begin(), deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.atMs < b.atMs; });

    EchoCanceller ec;
    std::vector<float> cleaned;
    for (const Delivery& d : deliveries) {
        const std::size_t at = d.fragment * kFragment;
        if (d.isMic) {
            auto result = ec.process(std::span<const float>(mic).subspan(at, kFragment));
            cleaned.insert(cleaned.end(), result.mic.begin(), result.mic.end());
        } else {
            ec.addReference(std::span<const float>(far).subspan(at, kFragment));
        }
    }
    cleaned.erase(cleaned.begin(), cleaned.begin() + static_cast<std::ptrdiff_t>(ec.heldSamples()));
    const std::size_t end = cleaned.size();
    const double reductionDb = db(energy(mic, kConverged, end) / energy(cleaned, kConverged, end));
    std::printf("[ measured ] %lld ms stalls: echo reduced by %.1f dB; %s\n", static_cast<long long>(kStallMs),
                reductionDb, ec.diagnostics().c_str());
    EXPECT_EQ(ec.resyncs(), 0u);
    EXPECT_GE(reductionDb, 25.0);
}

TEST(EchoCancellerAec3, ResetStartsAFreshCanceller) {
    EchoCanceller ec;
    cancel(40, false, ec);
    ec.reset();
    EXPECT_EQ(ec.referenceTotal(), 0);
    EXPECT_FALSE(ec.referenceRead());
    // A fresh instance has no estimate yet.
    EXPECT_FALSE(ec.stats().delayMs.has_value());
    EXPECT_FALSE(ec.stats().erleDb.has_value());
}

// A pause, a stop, a stall of the microphone and the system audio's hand-over drain the canceller, and a
// reset follows most of them: AEC3 hands each cleaned frame back 128 samples late, and the drain has to
// bring out those samples too, the microphone's last 8 ms. Every microphone click comes out once, in order
// and in its place, the last ones included, beside the reference captured kOutputReferenceAge before it;
// every reference sample comes out once and in order, from the output or handed back unreturned. So it is
// after a reset, with a fresh AEC3.
TEST(EchoCancellerAec3, ADrainBringsOutTheWholeMicrophoneBesideTheWholeReference) {
    constexpr long kEndMs = 3000;
    test::CaptureTimeline streams;
    streams.reference.startMs = 70;
    const long micTotal = (kEndMs - streams.mic.startMs) * 16;
    // Clicks a little irregularly apart, three of them in the last 128 samples.
    std::vector<long> clicks;
    for (long at = 50, j = 0; at < micTotal - 400; at += 300 + (j * 37) % 90, ++j) clicks.push_back(at);
    for (long back : {100L, 60L, 1L}) clicks.push_back(micTotal - back);
    const auto micSamples = [&clicks](long from, long count) {
        std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
        for (long at : clicks)
            if (at >= from && at < from + count) out[static_cast<std::size_t>(at - from)] = 0.5f;
        return out;
    };
    // Each reference sample tagged with its number, too quiet for AEC3 to take it for a far end to cancel.
    const auto referenceTag = [](long k) { return static_cast<float>(k + 1) / 67108864.0f; };
    const auto tagIndex = [](float v) { return v == 0.0f ? -1L : std::lround(v * 67108864.0f) - 1; };
    const auto referenceSamples = [&referenceTag](long from, long count) {
        std::vector<float> out(static_cast<std::size_t>(count));
        for (long i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = referenceTag(from + i);
        return out;
    };

    EchoCanceller ec;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a reset");
        if (run == 1) ec.reset();
        EchoCanceller::Output all;
        const auto keep = [&all](std::span<const float> mic, std::span<const float> reference) {
            all.mic.insert(all.mic.end(), mic.begin(), mic.end());
            all.reference.insert(all.reference.end(), reference.begin(), reference.end());
        };
        test::feedByArrival(streams, ec, kEndMs, micSamples, referenceSamples,
                            [&](const EchoCanceller::Output& out) { keep(out.mic, out.reference); });
        const EchoCanceller::Output tail = ec.drainHeld();
        keep(std::span<const float>(tail.mic).subspan(tail.padding),
             std::span<const float>(tail.reference).subspan(tail.padding));
        const std::vector<float> unreturned = ec.takeUnreturnedReference();

        // A click comes back as one sample of about 0.44, the high-pass filter's tail after it far smaller.
        std::vector<long> heard;
        for (std::size_t p = 0; p < all.mic.size(); ++p)
            if (all.mic[p] > 0.3f) heard.push_back(static_cast<long>(p));
        ASSERT_EQ(heard.size(), clicks.size()) << "the last click came out at " << (heard.empty() ? -1 : heard.back())
                                               << " of " << all.mic.size();
        EXPECT_EQ(heard[0], clicks[0] + static_cast<long>(ec.heldSamples()));
        for (std::size_t j = 0; j < clicks.size(); ++j) {
            ASSERT_EQ(heard[j] - heard[0], clicks[j] - clicks[0]) << "click " << j;
            // Silence beside it when the sample that belongs there was captured before the reference began
            // or had not come by the drain.
            const long age = static_cast<long>(EchoCanceller::kOutputReferenceAge);
            const long r = streams.referenceAfter(clicks[j], -age);
            ASSERT_EQ(tagIndex(all.reference[static_cast<std::size_t>(heard[j])]), r < ec.referenceTotal() ? r : -1)
                << "click " << j;
        }

        std::vector<long> referenceHeard;
        all.reference.insert(all.reference.end(), unreturned.begin(), unreturned.end());
        for (float v : all.reference)
            if (tagIndex(v) >= 0) referenceHeard.push_back(tagIndex(v));
        ASSERT_EQ(referenceHeard.size(), static_cast<std::size_t>(ec.referenceTotal()));
        for (std::size_t i = 0; i < referenceHeard.size(); ++i) ASSERT_EQ(referenceHeard[i], static_cast<long>(i));
        EXPECT_EQ(ec.failedFrames(), 0u);
    }
}

// AEC3 hands the capture back 128 samples late and the noise suppressor 96, from the first frame on and
// whatever the far end: each configuration says how late, and is that late.
TEST(NuboAecShim, EveryConfigurationHandsTheCaptureBackAsLateAsItSays) {
    // The lag at which the output best matches the input over [from, from + 8000).
    const auto lagOf = [](const std::vector<float>& in, const std::vector<float>& out, std::size_t from) {
        long best = 0;
        double bestSum = -1.0;
        for (long lag = 0; lag <= 400; ++lag) {
            double sum = 0.0;
            for (std::size_t i = from; i < from + 8000; ++i) sum += static_cast<double>(in[i]) * out[i + lag];
            if (sum > bestSum) bestSum = sum, best = lag;
        }
        return best;
    };
    constexpr std::size_t kRun = 4 * kRate;
    // Clicks in the microphone, irregularly further apart than the lags looked at; the far end's voice in
    // the second half of each two seconds.
    std::vector<float> capture(kRun, 0.0f);
    for (std::size_t at = 3, j = 0; at < kRun; at += 500 + (j * 37) % 90, ++j) capture[at] = 0.5f;
    std::vector<float> render(kRun, 0.0f);
    for (std::size_t i = 0; i < kRun; ++i)
        if (i % (2 * kRate) >= kRate) render[i] = farEnd()[i];
    forEveryConfiguration([&](nubo_aec_handle* handle) {
        std::vector<float> out;
        float frame[160];
        for (std::size_t at = 0; at + 160 <= kRun; at += 160) {
            EXPECT_EQ(nubo_aec_analyze_render(handle, render.data() + at), 0);
            std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(at), 160, frame);
            EXPECT_EQ(nubo_aec_process_capture(handle, frame), 0);
            out.insert(out.end(), frame, frame + 160);
        }
        const long latency = nubo_aec_latency_samples(handle);
        for (std::size_t from : {std::size_t{0}, kRate + kRate / 2, 3 * kRate})
            EXPECT_EQ(lagOf(capture, out, from), latency) << "from sample " << from;
    });
    EXPECT_EQ(nubo_aec_latency_samples(nullptr), 0);
}

TEST(NuboAecShim, HandlesNullAndReportsAbsentStatistics) {
    nubo_aec_destroy(nullptr);
    float frame[160] = {};
    EXPECT_NE(nubo_aec_analyze_render(nullptr, frame), 0);
    EXPECT_NE(nubo_aec_process_capture(nullptr, frame), 0);
    EXPECT_EQ(nubo_aec_create_with(nullptr), nullptr);

    nubo_aec_handle* handle = nubo_aec_create();
    ASSERT_NE(handle, nullptr);
    nubo_aec_stats stats;
    nubo_aec_get_stats(handle, &stats);
    EXPECT_EQ(stats.delay_ms, -1);
    EXPECT_TRUE(std::isnan(stats.echo_return_loss_enhancement));
    EXPECT_TRUE(std::isnan(stats.echo_return_loss));
    EXPECT_TRUE(std::isnan(stats.divergent_filter_fraction));
    EXPECT_EQ(nubo_aec_analyze_render(handle, frame), 0);
    EXPECT_EQ(nubo_aec_process_capture(handle, frame), 0);
    nubo_aec_destroy(handle);
}

TEST(NuboAecShim, EveryConfigurationBuildsAndProcesses) {
    forEveryConfiguration([](nubo_aec_handle* handle) {
        float frame[160];
        for (int n = 0; n < 50; ++n) {
            for (int i = 0; i < 160; ++i) frame[i] = 0.1f * std::sin(0.05f * static_cast<float>(n * 160 + i));
            EXPECT_EQ(nubo_aec_analyze_render(handle, frame), 0);
            EXPECT_EQ(nubo_aec_process_capture(handle, frame), 0);
        }
        for (float v : frame) EXPECT_TRUE(std::isfinite(v));
    });
}

// The sound server mixes in floats, and the monitor hands them over as they are: one application that
// plays a NaN puts it in the reference. Neither canceller may let it stop the cancellation, nor, with the
// gain control on, let the library's own check end the process. Each run is in a child process, so that
// an abort shows as this test failing.
TEST(NuboAecShim, ANonFiniteSampleInEitherStreamLeavesTheOutputFiniteAndTheEchoCancelled) {
    struct Case {
        const char* name;
        bool voiceProcessing;
        bool inRender;
        float value;
    };
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"voice processing, NaN in the reference", true, true, kNaN},
        {"voice processing, NaN in the microphone", true, false, kNaN},
        {"voice processing, infinity in the reference", true, true, -kInf},
        {"recorder, NaN in the reference", false, true, kNaN},
        {"recorder, NaN in the microphone", false, false, kNaN},
        {"recorder, infinity in the microphone", false, false, kInf},
    };
    constexpr std::size_t kRun = 6 * kRate;
    constexpr std::size_t kAfter = 3 * kRate;  // measured from here on
    farEnd();  // made once, before the children
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nubo_aec_options options = shimOptions(c.voiceProcessing);
        const std::vector<float> clean = throughShim(options, kRun);
        const std::vector<float> echo = echoOf(40);
        const double cleanDb = db(energy(echo, kAfter, kRun) / energy(clean, kAfter, kRun));
        EXPECT_EXIT(
            {
                // One sample, 1 s in, after a second of echo.
                const std::vector<float> out = throughShim(options, kRun, Poison{kRate + 37, c.inRender, c.value});
                const auto nonFinite =
                    std::count_if(out.begin(), out.end(), [](float v) { return !std::isfinite(v); });
                const double reductionDb = db(energy(echo, kAfter, kRun) / energy(out, kAfter, kRun));
                std::fprintf(stderr, "%ld samples not finite; echo reduced by %.1f dB, by %.1f dB without\n",
                             static_cast<long>(nonFinite), reductionDb, cleanDb);
                const bool kept = reductionDb >= 15.0 && std::fabs(reductionDb - cleanDb) <= 3.0;
                std::_Exit(nonFinite == 0 && kept ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(NuboAecShim, AnUnknownDelaySearchIsRefused) {
    for (int search : {-1, 2}) {
        const nubo_aec_options options{1, 1, 0, NUBO_AEC_NS_OFF, search};
        EXPECT_EQ(nubo_aec_create_with(&options), nullptr) << search;
    }
}
