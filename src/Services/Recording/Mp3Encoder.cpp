#include "Services/Recording/Mp3Encoder.h"

#include <algorithm>

namespace pill {

namespace {

constexpr int kSampleRate = 16000;
constexpr int kBitRateKbps = 128;
constexpr int kQuality = 3;
// LAME's documented worst case for one call: 1.25 bytes per sample plus 7200; the flush needs 7200.
constexpr size_t kMp3BufferSlack = 7200;
// Bounds one LAME call so that its int-sized sample count and buffer size cannot overflow; a speech chunk
// (seconds long) is always a single call.
constexpr size_t kMaxSamplesPerCall = size_t{1} << 24;

}  // namespace

std::vector<uint8_t> Mp3Encoder::encodeChunk(std::span<const int16_t> samples) {
    Mp3Encoder encoder;
    std::vector<uint8_t> out = encoder.encode(samples);
    std::vector<uint8_t> tail = encoder.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Mp3Encoder::Mp3Encoder() : flags_(lame_init()) {
    if (!flags_) throw Mp3EncoderError::initFailed();
    lame_global_flags* f = flags_.get();
    lame_set_in_samplerate(f, kSampleRate);
    lame_set_out_samplerate(f, kSampleRate);
    lame_set_num_channels(f, 1);
    lame_set_mode(f, MONO);
    lame_set_VBR(f, vbr_off);
    lame_set_brate(f, kBitRateKbps);
    lame_set_quality(f, kQuality);
    lame_set_bWriteVbrTag(f, 0);
    if (lame_init_params(f) < 0) {
        flags_.reset();
        throw Mp3EncoderError::initFailed();
    }
}

std::vector<uint8_t> Mp3Encoder::encode(std::span<const int16_t> samples) {
    std::vector<uint8_t> out;
    while (!samples.empty()) {
        const size_t n = std::min(samples.size(), kMaxSamplesPerCall);
        std::vector<uint8_t> buffer(n * 5 / 4 + kMp3BufferSlack, 0);
        // The mono encoder reads only the left channel; the right one is the same samples.
        const int result = lame_encode_buffer(flags_.get(), samples.data(), samples.data(), static_cast<int>(n),
                                              buffer.data(), static_cast<int>(buffer.size()));
        if (result < 0) throw Mp3EncoderError::encodeFailed(result);
        out.insert(out.end(), buffer.begin(), buffer.begin() + result);
        samples = samples.subspan(n);
    }
    return out;
}

std::vector<uint8_t> Mp3Encoder::finish() {
    std::vector<uint8_t> buffer(kMp3BufferSlack, 0);
    const int result = lame_encode_flush(flags_.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (result < 0) throw Mp3EncoderError::encodeFailed(result);
    buffer.resize(static_cast<size_t>(result));
    return buffer;
}

}  // namespace pill
