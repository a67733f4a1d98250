/*
 * Looks at the same MP3 bytes in two independent ways. walkFrames steps from header to header and
 * records frame facts and stray bytes, while libmpg123 decodes the data to 16-bit PCM; both fill
 * one DecodedMp3. alignDecoded then compares such PCM with the original samples, first finding the
 * delay and then measuring the noise at that delay.
 */
#include "support/Mp3Decode.h"

#include <mpg123.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace pill::test {

namespace {

struct HandleDelete {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};

// Layer III bit rates in kbit/s by index, for MPEG-1 and for MPEG-2/2.5 (index 0 is "free", 15 invalid).
constexpr int kBitratesV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1};
constexpr int kBitratesV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1};
constexpr int kRatesV1[3] = {44100, 48000, 32000};

// Parses a layer III frame header at p (4 bytes available); false when it is not one.
bool parseHeader(const uint8_t* p, Mp3Frame& frame, size_t& sideInfoBytes) {
    // A frame starts with eleven set bits: the whole first byte and the top three bits of the
    // second.
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const int layer = (p[1] >> 1) & 3;    // 1: layer III
    if (version == 1 || layer != 1) return false;
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    // Index 0 names no bit rate, so no frame length could be worked out from the header; it is
    // refused like the invalid values.
    if (rateIndex == 3 || bitrateIndex == 0 || bitrateIndex == 15) return false;
    const bool mpeg1 = version == 3;
    const int divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
    frame.bitrateKbps = (mpeg1 ? kBitratesV1 : kBitratesV2)[bitrateIndex];
    // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: index 0 gives 44100, 22050 or
    // 11025.
    frame.sampleRate = kRatesV1[rateIndex] / divisor;
    frame.channels = ((p[3] >> 6) & 3) == 3 ? 1 : 2;
    const int padding = (p[2] >> 1) & 1;
    // The division rounds down before the padding byte is added: 128 kbit/s at 44100 Hz is 144 *
    // 128000 / 44100 = 417 bytes, or 418 with padding.
    frame.length = static_cast<size_t>((mpeg1 ? 144 : 72) * frame.bitrateKbps * 1000 / frame.sampleRate + padding);
    sideInfoBytes = mpeg1 ? (frame.channels == 1 ? 17 : 32) : (frame.channels == 1 ? 9 : 17);
    return true;
}

void walkFrames(std::span<const uint8_t> bytes, DecodedMp3& out) {
    size_t pos = 0;
    if (bytes.size() >= 10 && std::memcmp(bytes.data(), "ID3", 3) == 0) {
        // The tag size holds seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257. The ten header
        // bytes are not part of it, so the tag takes 267 bytes, cut to the input size if that is
        // smaller.
        const size_t size = (size_t(bytes[6] & 0x7F) << 21) | (size_t(bytes[7] & 0x7F) << 14) |
                            (size_t(bytes[8] & 0x7F) << 7) | size_t(bytes[9] & 0x7F);
        out.id3Bytes = std::min(bytes.size(), 10 + size);
        pos = out.id3Bytes;
    }
    while (pos + 4 <= bytes.size()) {
        Mp3Frame frame;
        size_t sideInfo = 0;
        // A frame that would run past the end is treated like a bad header. The walk moves on by
        // one byte, so it can find the next frame after stray data.
        if (!parseHeader(&bytes[pos], frame, sideInfo) || pos + frame.length > bytes.size()) {
            ++out.unframedBytes;
            ++pos;
            continue;
        }
        frame.offset = pos;
        if (out.frames.empty()) {
            // Xing and Info sit right after the side information, so their place varies: byte 36
            // of the frame for MPEG-1 stereo, byte 21 for mono.
            const size_t tagAt = pos + 4 + sideInfo;
            for (const char* magic : {"Xing", "Info"}) {
                if (tagAt + 4 <= bytes.size() && std::memcmp(&bytes[tagAt], magic, 4) == 0) out.hasVbrTag = true;
            }
            // VBRI has a fixed place, 32 bytes after the header, whatever the version and
            // channels.
            if (pos + 36 + 4 <= bytes.size() && std::memcmp(&bytes[pos + 36], "VBRI", 4) == 0) out.hasVbrTag = true;
        }
        out.frames.push_back(frame);
        pos += frame.length;
    }
    // Up to three bytes can remain, too few for a header.
    out.unframedBytes += bytes.size() - pos;
}

}  // namespace

DecodedMp3 decodeMp3(std::span<const uint8_t> bytes) {
    static std::once_flag once;
    // call_once keeps the library's initialisation to a single run even when tests decode from
    // several threads.
    std::call_once(once, [] { mpg123_init(); });

    DecodedMp3 out;
    walkFrames(bytes, out);

    int error = MPG123_OK;
    std::unique_ptr<mpg123_handle, HandleDelete> handle(mpg123_new(nullptr, &error));
    if (!handle) throw std::runtime_error("mpg123_new failed");
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    if (mpg123_open_feed(handle.get()) != MPG123_OK) throw std::runtime_error("mpg123_open_feed failed");
    if (!bytes.empty() && mpg123_feed(handle.get(), bytes.data(), bytes.size()) != MPG123_OK) {
        throw std::runtime_error(std::string("mpg123_feed: ") + mpg123_strerror(handle.get()));
    }
    std::vector<unsigned char> buffer(16384);
    for (;;) {
        size_t done = 0;
        const int result = mpg123_read(handle.get(), buffer.data(), buffer.size(), &done);
        if (result == MPG123_NEW_FORMAT) {
            int encoding = 0;
            mpg123_getformat(handle.get(), &out.sampleRate, &out.channels, &encoding);
            if (encoding != MPG123_ENC_SIGNED_16) throw std::runtime_error("unexpected mpg123 output encoding");
        } else if (result != MPG123_OK && result != MPG123_NEED_MORE && result != MPG123_DONE) {
            throw std::runtime_error(std::string("mpg123_read: ") + mpg123_strerror(handle.get()));
        }
        // Samples can come along with the status that ends the loop, so they are copied before the
        // status is checked for the end.
        const size_t count = done / sizeof(int16_t);
        if (count > 0) {
            const size_t at = out.samples.size();
            out.samples.resize(at + count);
            std::memcpy(out.samples.data() + at, buffer.data(), count * sizeof(int16_t));
        }
        // The whole input was fed at the start, so a request for more data means that everything
        // has been decoded.
        if (result == MPG123_NEED_MORE || result == MPG123_DONE) break;
    }
    return out;
}

DecodedMp3 decodeMp3File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodeMp3(bytes);
}

// The best lag is the one with the largest dot product. A lag is tried if the whole reference fits
// behind it; when decoded is shorter than reference none is, the lag stays 0 and the noise is
// measured over the overlap.
Mp3Alignment alignDecoded(std::span<const int16_t> reference, std::span<const int16_t> decoded, size_t maxLag) {
    Mp3Alignment best;
    double bestScore = -1e300;
    for (size_t lag = 0; lag <= maxLag && lag + reference.size() <= decoded.size(); ++lag) {
        double dot = 0;
        for (size_t i = 0; i < reference.size(); ++i) dot += double(reference[i]) * double(decoded[lag + i]);
        if (dot > bestScore) {
            bestScore = dot;
            best.lag = lag;
        }
    }
    double signal = 0, noise = 0;
    for (size_t i = 0; i < reference.size() && best.lag + i < decoded.size(); ++i) {
        const double r = reference[i];
        const double d = decoded[best.lag + i];
        signal += r * r;
        noise += (r - d) * (r - d);
    }
    // Noise at a hundredth of the signal's energy gives 20 dB. Equal signals would divide by zero,
    // so they get 300.
    best.snrDb = noise > 0 ? 10.0 * std::log10(signal / noise) : 300.0;
    return best;
}

}  // namespace pill::test
