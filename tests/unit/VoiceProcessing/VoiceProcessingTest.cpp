#include <cstdio>

#include "support/AudioServerTest.h"
#include "Services/Audio/MicrophoneCapture.h"

using namespace pill;
using namespace pill::test;

using VoiceProcessingTest = AudioServerTest;

namespace {

// The level of the later part of a recording (after the canceller had time to converge).
double laterLevelDb(const std::vector<int16_t>& samples) {
    const std::vector<int16_t> later(samples.begin() + samples.size() * 2 / 5, samples.end());
    return loudestWindowDb(later, 300);
}

}  // namespace

TEST_F(VoiceProcessingTest, RemovesTheSpeakersEchoButKeepsTheNearVoice) {
    const auto far = speech("far", "the quick brown fox jumps over the lazy dog, and then it runs far away into the forest");
    // At a full speaking level, where automatic gain control has little to add.
    const auto near = speech("near", "this is the person at the microphone, talking", 6.0);

    PcmCollector rawPcm, vpPcm;
    MicrophoneCapture raw(MicrophoneMode::raw);
    MicrophoneCapture vp(MicrophoneMode::voiceProcessing);
    raw.start(std::nullopt, 4.0, rawPcm.handler());
    vp.start(std::nullopt, 4.0, vpPcm.handler());
    ASSERT_TRUE(vp.voiceProcessing());
    EXPECT_THAT(vp.diagnostics(), ::testing::HasSubstr("mode=vp running=true voiceProcessing=true"));
    // The processor's hold and one frame: what the recorder takes off the arrival times to line the
    // microphone up with the system audio.
    EXPECT_EQ(vp.deliveryDelayMs(), 510);
    EXPECT_EQ(raw.deliveryDelayMs(), 0);
    // Both streams flowing before the far end talks.
    ASSERT_TRUE(vpPcm.waitForSamples(3200, 5000));
    ASSERT_TRUE(rawPcm.waitForSamples(3200, 5000));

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

