#include <cmath>
#include <cstdio>

#include "support/AudioServerTest.h"
#include "Services/Audio/MicrophoneCapture.h"
#include "Services/Recording/WavFileWriter.h"

using namespace pill;
using namespace pill::test;

// A raw and a voice-processed capture of the rig's microphone, side by side.
class VoiceProcessingTest : public AudioServerTest {
protected:
    // Starts both and waits until both deliver.
    void startBoth() {
        raw.start(std::nullopt, 4.0, rawPcm.handler());
        vp.start(std::nullopt, 4.0, vpPcm.handler());
        ASSERT_TRUE(vp.voiceProcessing());
        ASSERT_TRUE(vpPcm.waitForSamples(3200, 5000));
        ASSERT_TRUE(rawPcm.waitForSamples(3200, 5000));
    }

    PcmCollector rawPcm, vpPcm;
    MicrophoneCapture raw{MicrophoneMode::raw};
    MicrophoneCapture vp{MicrophoneMode::voiceProcessing};
};

namespace {

// The level of the later part of a recording (after the canceller had time to converge).
double laterLevelDb(const std::vector<int16_t>& samples) {
    const std::vector<int16_t> later(samples.begin() + samples.size() * 2 / 5, samples.end());
    return loudestWindowDb(later, 300);
}

// A WAV file of a 1 kHz tone for `toneMs` (16 kHz mono, as the recorder's own unprocessed files are
// written; the player converts it for the rig).
std::filesystem::path toneWav(const std::filesystem::path& dir, int toneMs) {
    const auto path = dir / ("tone-" + std::to_string(toneMs) + ".wav");
    std::vector<int16_t> samples(16 * static_cast<size_t>(toneMs));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 16000.0));
    }
    std::filesystem::remove(path);
    WavFileWriter writer(path);
    writer.append(samples);
    writer.close();
    return path;
}

}  // namespace

TEST_F(VoiceProcessingTest, RemovesTheSpeakersEchoButKeepsTheNearVoice) {
    const auto far = speech("far", "the quick brown fox jumps over the lazy dog, and then it runs far away into the forest");
    // At a full speaking level, where automatic gain control has little to add.
    const auto near = speech("near", "this is the person at the microphone, talking", 6.0);

    ASSERT_NO_FATAL_FAILURE(startBoth());
    EXPECT_THAT(vp.diagnostics(), ::testing::HasSubstr("mode=vp running=true voiceProcessing=true"));
    // The processor's hold, one frame and AEC3's own 128 samples: what the recorder takes off the arrival
    // times to line the microphone up with the system audio.
    EXPECT_EQ(vp.deliveryDelayMs(), 518);
    EXPECT_EQ(raw.deliveryDelayMs(), 0);

    // Far end only: played to the speakers, and heard 10 dB quieter by the microphone, as in a room.
    rig().setEcho(true, -10);
    rawPcm.clear();
    vpPcm.clear();
    {
        auto speakers = rig().play("speakers", far.string());
        ASSERT_TRUE(speakers.wait(20000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double rawEcho = laterLevelDb(rawPcm.samples());
    const double vpEcho = laterLevelDb(vpPcm.samples());
    EXPECT_GT(rawEcho, -40.0);
    EXPECT_LT(vpEcho, rawEcho - 20.0) << "raw " << rawEcho << " dB, voice processing " << vpEcho << " dB";

    rig().setEcho(false);
    // Near end only: the voice keeps its level.
    rawPcm.clear();
    vpPcm.clear();
    {
        auto talker = rig().play("mic-feed", near.string());
        ASSERT_TRUE(talker.wait(20000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double rawNear = loudestWindowDb(rawPcm.samples(), 300);
    const double vpNear = loudestWindowDb(vpPcm.samples(), 300);
    EXPECT_NEAR(vpNear, rawNear, 6.0) << "raw " << rawNear << " dB, voice processing " << vpNear << " dB";
    std::printf("echo: raw %.1f dB, voice processing %.1f dB; near voice: raw %.1f dB, voice processing %.1f dB\n",
                rawEcho, vpEcho, rawNear, vpNear);
    raw.stop();
    vp.stop();
}


// The processor hands the microphone on half a second late. Asked to, it lets out at once what it holds
// back, so a recording that stops right after a sound has all of it, as the raw microphone beside it has.
TEST_F(VoiceProcessingTest, WhatTheProcessorHoldsBackIsHandedOnWhenAsked) {
    const auto tone = toneWav(folder(), 1000);
    ASSERT_NO_FATAL_FAILURE(startBoth());
    {
        auto player = rig().play("mic-feed", tone.string());
        ASSERT_TRUE(player.wait(10000));
    }
    // Two more fragments from each stream: the tone's end has been captured by both.
    ASSERT_TRUE(rawPcm.waitForSamples(rawPcm.samples().size() + 6400, 5000));
    ASSERT_TRUE(vpPcm.waitForSamples(vpPcm.samples().size() + 6400, 5000));
    const size_t before = vpPcm.samples().size();
    vp.releaseHeld(2000);
    // The hold, one frame and what AEC3 holds, at once (a fragment of the stream may come in beside it on a
    // busy machine).
    EXPECT_GE(vpPcm.samples().size(), before + vp.deliveryDelayMs() * 16);
    const double rawMs = double(loudSpan(rawPcm.samples(), -40)) / 16;
    const double vpMs = double(loudSpan(vpPcm.samples(), -40)) / 16;
    EXPECT_GT(rawMs, 900);
    EXPECT_NEAR(vpMs, rawMs, 60) << "raw " << rawMs << " ms, voice processing " << vpMs << " ms";
    raw.stop();
    vp.stop();
}
