#pragma once
// What LAME can fail with while a chunk is encoded. what() is the text the host and the log see.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pill {

class Mp3EncoderError : public std::runtime_error {
public:
    enum class Kind { encodeFailed, initFailed };

    // "LAME encode failed with <code>"
    static Mp3EncoderError encodeFailed(int32_t code) {
        return Mp3EncoderError(Kind::encodeFailed, code, "LAME encode failed with " + std::to_string(code));
    }
    // "LAME encoder initialisation failed"
    static Mp3EncoderError initFailed() {
        return Mp3EncoderError(Kind::initFailed, 0, "LAME encoder initialisation failed");
    }

    Kind kind() const { return kind_; }
    // LAME's result for encodeFailed; 0 for initFailed.
    int32_t code() const { return code_; }

private:
    Mp3EncoderError(Kind kind, int32_t code, const std::string& text)
        : std::runtime_error(text), kind_(kind), code_(code) {}

    Kind kind_;
    int32_t code_;
};

}  // namespace pill
