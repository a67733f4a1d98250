#pragma once
// Appends a session's unprocessed 16 kHz mono 16-bit audio to a WAV file, keeping the header's RIFF and
// data sizes current after every append, so the file is valid whenever it is read.
//
// Opening an existing file of 44 bytes or more continues it without reading its header; a shorter one is
// rewritten as an empty WAV file. A file never grows beyond 4,294,967,295 bytes (the header's 32-bit
// sizes): an append that would pass that is refused with EFBIG and the file stays as it was.
//
// Thread contract: no lock or queue; the recorder uses it on its own queue only. Errors are the file
// system's own, as std::system_error ("<step> <file name>: <system text>").
#include <cstdint>
#include <filesystem>
#include <span>

#include "Platform/UniqueFd.h"

namespace pill {

class WavFileWriter {
public:
    // Creates the parent folder and the file when missing; throws std::system_error (or the
    // std::filesystem::filesystem_error of the folder creation).
    explicit WavFileWriter(std::filesystem::path url);
    WavFileWriter(WavFileWriter&&) noexcept = default;
    WavFileWriter& operator=(WavFileWriter&&) noexcept = default;

    // Appends the samples as little-endian 16-bit values and updates both header sizes.
    void append(std::span<const int16_t> samples);
    // Closes the file; errors are ignored. Appending after close throws EBADF.
    void close();

    const std::filesystem::path& url() const { return url_; }
    // The file's length in bytes, which is also where the next samples go.
    uint32_t fileSize() const { return fileSize_; }

    static constexpr uint32_t kHeaderSize = 44;

private:
    void writeAt(uint64_t offset, const uint8_t* data, size_t size, const char* step);

    std::filesystem::path url_;
    UniqueFd handle_;
    uint32_t fileSize_ = 0;
};

}  // namespace pill
