// The MP3 test helper's own assumptions: it finds a VBR/Info tag frame when one is there.
#include <gtest/gtest.h>
#include <lame/lame.h>

#include <vector>

#include "support/Mp3Decode.h"
#include "support/VoicedSignal.h"

using namespace pill;

TEST(Mp3Decode, SeesTheTagFrameThatLameWritesWhenAskedTo) {
    const std::vector<int16_t> pcm = test::voicedSignal(16000);
    lame_global_flags* flags = lame_init();
    ASSERT_NE(flags, nullptr);
    lame_set_in_samplerate(flags, 16000);
    lame_set_out_samplerate(flags, 16000);
    lame_set_num_channels(flags, 1);
    lame_set_mode(flags, MONO);
    lame_set_brate(flags, 128);
    lame_set_bWriteVbrTag(flags, 1);
    ASSERT_GE(lame_init_params(flags), 0);
    std::vector<uint8_t> mp3(pcm.size() * 5 / 4 + 7200);
    int n = lame_encode_buffer(flags, pcm.data(), pcm.data(), int(pcm.size()), mp3.data(), int(mp3.size()));
    ASSERT_GE(n, 0);
    int m = lame_encode_flush(flags, mp3.data() + n, int(mp3.size()) - n);
    ASSERT_GE(m, 0);
    mp3.resize(size_t(n + m));
    // LAME reserves the first frame and fills it with the tag at the end.
    std::vector<uint8_t> tag(8192);
    size_t tagSize = lame_get_lametag_frame(flags, tag.data(), tag.size());
    lame_close(flags);
    ASSERT_GT(tagSize, 0u);
    ASSERT_LE(tagSize, mp3.size());
    std::copy(tag.begin(), tag.begin() + long(tagSize), mp3.begin());

    const test::DecodedMp3 decoded = test::decodeMp3(mp3);
    EXPECT_TRUE(decoded.hasVbrTag);
    EXPECT_EQ(decoded.sampleRate, 16000);
    EXPECT_LT(decoded.samples.size(), decoded.frames.size() * 576) << "the tag frame holds no audio";
}
