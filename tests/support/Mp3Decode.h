#pragma once
// Decodes MP3 chunk files back for tests: the PCM through libmpg123, plus a walk over the raw frame headers
// (bit rate, sample rate, channels of every frame, and whether the first frame is a VBR/Xing/Info/VBRI tag).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace pill::test {

struct Mp3Frame {
    size_t offset = 0;
    size_t length = 0;
    int bitrateKbps = 0;
    int sampleRate = 0;
    int channels = 0;
};

struct DecodedMp3 {
    long sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved when channels > 1
    std::vector<Mp3Frame> frames;  // every MPEG audio layer III frame, in file order
    bool hasVbrTag = false;        // the first frame carries "Xing", "Info" or "VBRI"
    size_t id3Bytes = 0;           // an ID3v2 tag before the first frame
    size_t unframedBytes = 0;      // bytes after the ID3 tag that belong to no frame
};

// Throws std::runtime_error when libmpg123 rejects the data.
DecodedMp3 decodeMp3(std::span<const uint8_t> bytes);
DecodedMp3 decodeMp3File(const std::filesystem::path& path);

// Cross-correlation search: the lag in [0, maxLag] at which `decoded` best matches `reference`, and the
// signal-to-noise ratio in dB of the decoded signal at that lag over the reference's length.
struct Mp3Alignment {
    size_t lag = 0;
    double snrDb = 0;
};
Mp3Alignment alignDecoded(std::span<const int16_t> reference, std::span<const int16_t> decoded, size_t maxLag);

}  // namespace pill::test
