/*
 * Keeps a WAV file open and grows it by positioned writes. The constructor either adopts the
 * existing length or lays down an empty header; append() then writes samples at fileSize_ and
 * patches the two size fields in the header. fileSize_ advances only once the samples are written
 * in full, so after a failed sample write the next append starts at the same offset.
 */
#include "Services/Recording/WavFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/PrivateFiles.h"

namespace pill {

namespace {

constexpr uint32_t kSampleRate = 16000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;
// 1 * 16 / 8 = 2 bytes for one sample.
constexpr uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;

void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putU32(uint8_t* p, uint32_t v) {
    // Lowest byte first, as WAV requires on every platform: 32000 (0x7D00) becomes 00 7D 00 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::array<uint8_t, WavFileWriter::kHeaderSize> emptyHeader() {
    std::array<uint8_t, WavFileWriter::kHeaderSize> h{};
    auto tag = [&](size_t at, const char* text) {
        for (size_t i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(text[i]);
    };
    tag(0, "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes together, so an empty file
    // states 36.
    putU32(&h[4], WavFileWriter::kHeaderSize - 8);
    tag(8, "WAVE");
    tag(12, "fmt ");
    putU32(&h[16], 16);
    putU16(&h[20], 1);  // PCM
    putU16(&h[22], kChannels);
    putU32(&h[24], kSampleRate);
    // Bytes per second: 16000 * 2 = 32000.
    putU32(&h[28], kSampleRate * kBlockAlign);
    putU16(&h[32], kBlockAlign);
    putU16(&h[34], kBitsPerSample);
    tag(36, "data");
    putU32(&h[40], 0);
    return h;
}

// The error number arrives as a value, so building the message cannot change it through errno.
// Only the file name goes into the text, not its folder.
[[noreturn]] void throwErrno(int errorNumber, const char* step, const std::filesystem::path& url) {
    throw std::system_error(errorNumber, std::generic_category(),
                            std::string(step) + " " + url.filename().string());
}

}  // namespace

WavFileWriter::WavFileWriter(std::filesystem::path url) : url_(std::move(url)) {
    if (url_.has_parent_path()) PrivateFiles::createFoldersOrThrow(url_.parent_path());

    // Private to the user, also when it is an earlier file being continued.
    handle_ = UniqueFd(PrivateFiles::openFile(url_, O_RDWR | O_CREAT));
    if (!handle_) throwErrno(errno, "open", url_);
    struct stat info {};
    if (::fstat(handle_.get(), &info) != 0) throwErrno(errno, "stat", url_);

    const auto length = static_cast<uint64_t>(info.st_size);
    // A longer file than 32 bits can express is capped at the maximum, which makes append() refuse
    // further samples rather than wrap the size.
    if (length >= kHeaderSize) {
        // An existing recording is continued as it is; its header is neither read nor checked.
        fileSize_ = static_cast<uint32_t>(std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
        return;
    }
    if (::ftruncate(handle_.get(), 0) != 0) throwErrno(errno, "truncate", url_);
    const auto header = emptyHeader();
    writeAt(0, header.data(), header.size(), "write");
    fileSize_ = kHeaderSize;
}

void WavFileWriter::writeAt(uint64_t offset, const uint8_t* data, size_t size, const char* step) {
    while (size > 0) {
        // pwrite may take fewer bytes than asked, hence the loop, and it may be interrupted before
        // writing any, hence the retry on EINTR.
        ssize_t n = ::pwrite(handle_.get(), data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, step, url_);
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void WavFileWriter::append(std::span<const int16_t> samples) {
    if (samples.empty()) return;
    if (!handle_) throwErrno(EBADF, "write", url_);
    const uint64_t bytes = uint64_t{samples.size()} * sizeof(int16_t);
    // Summed in 64 bits so that the check itself cannot overflow, and done before anything is
    // written.
    if (uint64_t{fileSize_} + bytes > std::numeric_limits<uint32_t>::max()) throwErrno(EFBIG, "write", url_);

    if constexpr (std::endian::native == std::endian::little) {
        writeAt(fileSize_, reinterpret_cast<const uint8_t*>(samples.data()), bytes, "write");
    } else {
        std::vector<uint8_t> le(bytes);
        for (size_t i = 0; i < samples.size(); ++i) putU16(&le[2 * i], static_cast<uint16_t>(samples[i]));
        writeAt(fileSize_, le.data(), le.size(), "write");
    }
    fileSize_ += static_cast<uint32_t>(bytes);

    // Sizes follow the samples, so the header does not announce audio that is not there yet. After
    // 1024 samples in an empty file, fileSize_ is 44 + 2048 = 2092, the RIFF size 2084 and the
    // data size 2048.
    uint8_t size[4];
    putU32(size, fileSize_ - 8);
    writeAt(4, size, 4, "write header of");
    putU32(size, fileSize_ - kHeaderSize);
    writeAt(40, size, 4, "write header of");
}

void WavFileWriter::close() { handle_.close(); }

}  // namespace pill
