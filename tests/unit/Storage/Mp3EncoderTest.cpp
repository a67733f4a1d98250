/*
 * Encodes 16 kHz mono samples with Mp3Encoder and decodes the result again to check its format,
 * length and sound. encodeChunk makes a complete MP3 in one call; encode() followed by a final
 * finish() builds one piece by piece, and the output pieces are joined in call order. Lengths are
 * judged in whole frames plus the encoder's fixed delay, since a decoded chunk is longer than its
 * input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Services/Recording/Mp3Encoder.h"
#include "support/Mp3Decode.h"
#include "support/VoicedSignal.h"

using namespace pill;
using pill::test::decodeMp3;

namespace {

// LAME's encoder delay plus its decoder-side padding at 16 kHz: the decoded audio starts this late.
constexpr size_t kExpectedDelay = 1105;
// An MPEG-2 Layer III frame, the kind used at 16 kHz, holds 576 samples, or 36 ms.
constexpr size_t kFrameSamples = 576;

// The sample rate is fixed at 16000, and the amplitude has to stay within 32767 to fit the cast.
std::vector<int16_t> sine(size_t n, double hz, double amplitude) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 16000)));
    }
    return out;
}

}  // namespace

TEST(Mp3Encoder, ChunkDecodesAs16kMonoConstant128WithoutTagFrame) {
    struct Case {
        const char* name;
        std::vector<int16_t> samples;
    };
    const std::vector<Case> cases = {
        {"speech-like 2.5 s", test::voicedSignal(40000)},
        {"sine 440 Hz 1 s", sine(16000, 440, 12000)},
        {"one frame's worth", sine(kFrameSamples, 300, 8000)},
        {"speech-like 30 s, the longest chunk", test::voicedSignal(30 * 16000, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> mp3 = Mp3Encoder::encodeChunk(c.samples);
        const test::DecodedMp3 decoded = decodeMp3(mp3);

        EXPECT_EQ(decoded.sampleRate, 16000);
        EXPECT_EQ(decoded.channels, 1);
        EXPECT_FALSE(decoded.hasVbrTag);
        EXPECT_EQ(decoded.id3Bytes, 0u);
        EXPECT_EQ(decoded.unframedBytes, 0u) << "every byte belongs to an MP3 frame";
        ASSERT_FALSE(decoded.frames.empty());
        for (const test::Mp3Frame& frame : decoded.frames) {
            ASSERT_EQ(frame.bitrateKbps, 128) << "frame at " << frame.offset;
            ASSERT_EQ(frame.sampleRate, 16000);
            ASSERT_EQ(frame.channels, 1);
        }
        // Without a tag frame every frame is audio, so the decoder gives whole frames: the input, the
        // encoder's delay in front and padding up to the last frame's end.
        EXPECT_EQ(decoded.samples.size(), decoded.frames.size() * kFrameSamples);
        EXPECT_GE(decoded.samples.size(), c.samples.size() + kExpectedDelay);
        // For the 576-sample case the bounds are 576 + 1105 = 1681 and 1681 + 1152 = 2833, so only
        // 3 or 4 whole frames (1728 or 2304 samples) pass.
        EXPECT_LT(decoded.samples.size(), c.samples.size() + kExpectedDelay + 2 * kFrameSamples);

        const test::Mp3Alignment alignment = test::alignDecoded(c.samples, decoded.samples, 2 * kExpectedDelay);
        EXPECT_EQ(alignment.lag, kExpectedDelay);
        // Format and length would also be right for silence or noise; the signal-to-noise ratio
        // ties the output to the input.
        EXPECT_GT(alignment.snrDb, 15.0) << "the decoded audio is the input";
    }
}

// Empty input is no error: the result equals finish() on an encoder that was never fed.
TEST(Mp3Encoder, EmptyChunkIsTheFlushAlone) {
    const std::vector<uint8_t> empty = Mp3Encoder::encodeChunk({});
    Mp3Encoder fresh;
    EXPECT_EQ(empty, fresh.finish());
}

TEST(Mp3Encoder, ChunksAreIndependent) {
    const auto a = test::voicedSignal(20000, 1);
    const auto b = test::voicedSignal(12000, 2);
    const std::vector<uint8_t> first = Mp3Encoder::encodeChunk(a);
    // Another chunk is encoded in between, so state left over from it would change the second
    // encoding of a.
    Mp3Encoder::encodeChunk(b);
    EXPECT_EQ(Mp3Encoder::encodeChunk(a), first) << "no encoder state carries over between chunks";

    // Split calls on one encoder give one valid file of the whole input.
    Mp3Encoder encoder;
    // 7000 is not a multiple of 576 (12 frames are 6912), so the encoder has to carry the
    // remaining 88 samples over to the next call.
    std::vector<uint8_t> split = encoder.encode(std::span(a).first(7000));
    auto rest = encoder.encode(std::span(a).subspan(7000));
    auto tail = encoder.finish();
    split.insert(split.end(), rest.begin(), rest.end());
    split.insert(split.end(), tail.begin(), tail.end());
    EXPECT_EQ(decodeMp3(split).samples.size(), decodeMp3(first).samples.size());
}

TEST(Mp3Encoder, FullScaleInputEncodesWithoutFailure) {
    std::vector<int16_t> square(16000);
    // The sign flips every 40 samples, which makes a 200 Hz square wave between both int16 limits,
    // including -32768, which has no positive counterpart.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? int16_t{32767} : int16_t{-32768};
    const test::DecodedMp3 decoded = decodeMp3(Mp3Encoder::encodeChunk(square));
    EXPECT_EQ(decoded.sampleRate, 16000);
    EXPECT_GE(decoded.samples.size(), square.size() + kExpectedDelay);
}

TEST(Mp3EncoderError, Texts) {
    EXPECT_STREQ(Mp3EncoderError::encodeFailed(-1).what(), "LAME encode failed with -1");
    // code() keeps LAME's negative return value unchanged, so callers can tell failures apart
    // without parsing the text.
    EXPECT_EQ(Mp3EncoderError::encodeFailed(-3).code(), -3);
    EXPECT_STREQ(Mp3EncoderError::initFailed().what(), "LAME encoder initialisation failed");
}
