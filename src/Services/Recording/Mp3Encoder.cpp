#include "Services/Recording/Mp3Encoder.h"

#include <algorithm>

namespace pill {

namespace {

constexpr int kSampleRate = 16000;
constexpr int kBitRateKbps = 128;
constexpr int kQuality = 3;
// LAME's documented worst case for one call: 1.25 bytes per sample plus 7200; the flush needs 7200.
constexpr size_t kMp3BufferSlack = 7200;
// Samples per LAME call: a few of its frames, so that the worst-case output buffer of one call stays small
// whatever the chunk's length (a chunk of half a minute encoded at once would need a buffer of 600 kB beside
// its MP3 image).
constexpr size_t kSamplesPerCall = 576 * 16;
// At a constant 128 kbit/s a 16 kHz mono stream takes one byte per sample; the flush adds at most the slack.
// Reserving that up front means the chunk's image is never copied while it grows.
constexpr size_t imageBytesFor(size_t samples) { return samples * (kBitRateKbps * 1000 / 8) / kSampleRate; }

}  // namespace

std::vector<uint8_t> Mp3Encoder::encodeChunk(std::span<const int16_t> samples) {
    Mp3Encoder encoder;
    std::vector<uint8_t> out;
    out.reserve(imageBytesFor(samples.size()) + kMp3BufferSlack);
    encoder.encodeInto(samples, out);
    encoder.finishInto(out);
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
    out.reserve(imageBytesFor(samples.size()) + kMp3BufferSlack);
    encodeInto(samples, out);
    return out;
}

std::vector<uint8_t> Mp3Encoder::finish() {
    std::vector<uint8_t> out;
    finishInto(out);
    return out;
}

void Mp3Encoder::encodeInto(std::span<const int16_t> samples, std::vector<uint8_t>& out) {
    std::vector<uint8_t> buffer;
    while (!samples.empty()) {
        const size_t n = std::min(samples.size(), kSamplesPerCall);
        buffer.resize(n * 5 / 4 + kMp3BufferSlack);
        // The mono encoder reads only the left channel; the right one is the same samples.
        const int result = lame_encode_buffer(flags_.get(), samples.data(), samples.data(), static_cast<int>(n),
                                              buffer.data(), static_cast<int>(buffer.size()));
        if (result < 0) throw Mp3EncoderError::encodeFailed(result);
        out.insert(out.end(), buffer.begin(), buffer.begin() + result);
        samples = samples.subspan(n);
    }
}

void Mp3Encoder::finishInto(std::vector<uint8_t>& out) {
    const size_t before = out.size();
    out.resize(before + kMp3BufferSlack);
    const int result = lame_encode_flush(flags_.get(), out.data() + before, static_cast<int>(kMp3BufferSlack));
    if (result < 0) {
        out.resize(before);
        throw Mp3EncoderError::encodeFailed(result);
    }
    out.resize(before + static_cast<size_t>(result));
}

}  // namespace pill
