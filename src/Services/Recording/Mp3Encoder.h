#pragma once
// Encodes one speech chunk of 16 kHz mono 16-bit PCM into a complete, independent MP3 file image with
// LAME: 16 kHz mono, constant 128 kbit/s, quality 3, no VBR/Xing tag frame.
//
// One fresh encoder per chunk; nothing carries over between chunks. Thread contract: an encoder belongs
// to the one thread that uses it (the recorder's queue); encodeChunk() may be called from any thread.
#include <lame/lame.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Services/Recording/Mp3EncoderError.h"

namespace pill {

class Mp3Encoder {
public:
    // The whole chunk: encode() followed by finish() on a fresh encoder. Throws Mp3EncoderError; no partial
    // MP3 is ever returned.
    static std::vector<uint8_t> encodeChunk(std::span<const int16_t> samples);

    // Throws Mp3EncoderError::initFailed.
    Mp3Encoder();
    Mp3Encoder(Mp3Encoder&&) noexcept = default;
    Mp3Encoder& operator=(Mp3Encoder&&) noexcept = default;

    // MP3 bytes for these samples (none for no samples); throws Mp3EncoderError::encodeFailed.
    std::vector<uint8_t> encode(std::span<const int16_t> samples);
    // The flushed tail; throws Mp3EncoderError::encodeFailed.
    std::vector<uint8_t> finish();

private:
    // Appends the MP3 bytes of `samples`, or of the flushed tail, to `out`.
    void encodeInto(std::span<const int16_t> samples, std::vector<uint8_t>& out);
    void finishInto(std::vector<uint8_t>& out);

    struct LameClose {
        void operator()(lame_global_flags* flags) const { lame_close(flags); }
    };
    std::unique_ptr<lame_global_flags, LameClose> flags_;
};

}  // namespace pill
