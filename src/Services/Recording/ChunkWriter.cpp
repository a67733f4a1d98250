#include "Services/Recording/ChunkWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "Platform/FullWrite.h"
#include "Platform/UniqueFd.h"
#include "Services/RequestPayload.h"

namespace pill {

namespace {

// Unlinks the temporary file of a failed write and rethrows the failure; an unlink that fails too is left
// (nothing better can be done, and the original failure is what the caller needs).
[[noreturn]] void discardAndThrow(const std::filesystem::path& temporary, const ChunkWriterError& error) {
    ::unlink(temporary.c_str());
    throw error;
}

}  // namespace

ChunkWriter::ChunkWriter(std::filesystem::path rootDirectory, FreeSpaceQuery freeSpace,
                         PrivateFiles::FolderSync syncFolder)
    : rootDirectory_(std::move(rootDirectory)), freeSpace_(std::move(freeSpace)), syncFolder_(std::move(syncFolder)) {}

std::filesystem::path ChunkWriter::sessionDirectory(const std::string& localSessionId) const {
    if (!RequestPayload::isSafePathComponent(localSessionId)) {
        throw ChunkWriterError::io("session id is not a single safe folder name");
    }
    return rootDirectory_ / localSessionId;
}

std::filesystem::path ChunkWriter::prepareSession(const std::string& localSessionId) const {
    std::filesystem::path folder = sessionDirectory(localSessionId);
    if (std::error_code ec = PrivateFiles::createFolders(folder, syncFolder_)) {
        throw ChunkWriterError::io("create " + folder.string() + ": " + ec.message());
    }
    return folder;
}

int64_t ChunkWriter::availableBytes() const {
    if (std::error_code ec = PrivateFiles::createFolders(rootDirectory_, syncFolder_)) {
        throw ChunkWriterError::io("free space check: " + ec.message());
    }
    std::optional<int64_t> available;
    try {
        available = freeSpace_(rootDirectory_);
    } catch (const std::system_error& e) {
        throw ChunkWriterError::io("free space check: " + e.code().message());
    }
    return available.value_or(std::numeric_limits<int64_t>::max());
}

std::optional<int64_t> ChunkWriter::volumeAvailableBytes(const std::filesystem::path& directory) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category());
    if (info.f_frsize == 0) return std::nullopt;
    const auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const uint64_t blocks = info.f_bavail;
    const uint64_t size = info.f_frsize;
    if (blocks > max / size) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(blocks * size);
}

void ChunkWriter::ensureFreeSpace() const {
    int64_t available = availableBytes();
    if (available < kMinimumFreeBytes) throw ChunkWriterError::diskFull(available);
}

std::filesystem::path ChunkWriter::write(const std::string& localSessionId, int64_t serial,
                                         std::span<const uint8_t> data) const {
    sessionDirectory(localSessionId);  // refuses an unsafe id before anything touches the disk
    ensureFreeSpace();
    std::filesystem::path folder = prepareSession(localSessionId);

    const std::string finalName = std::to_string(serial) + ".mp3";
    const std::string temporaryName = finalName + ".tmp";
    const std::filesystem::path finalPath = folder / finalName;
    const std::filesystem::path temporaryPath = folder / temporaryName;

    UniqueFd fd(PrivateFiles::openFile(temporaryPath, O_WRONLY | O_CREAT | O_TRUNC));
    if (!fd) throw ChunkWriterError::fromErrno(errno, "open " + temporaryName);

    if (int err = writeFully(fd.get(), data.data(), data.size())) {
        ChunkWriterError error = ChunkWriterError::fromErrno(err, "write " + temporaryName);
        fd.close();
        discardAndThrow(temporaryPath, error);
    }
    if (::fsync(fd.get()) != 0) {
        ChunkWriterError error = ChunkWriterError::fromErrno(errno, "fsync " + temporaryName);
        fd.close();
        discardAndThrow(temporaryPath, error);
    }
    fd.close();  // its result is not a verdict on the data: fsync has already succeeded

    if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        discardAndThrow(temporaryPath, ChunkWriterError::fromErrno(errno, "rename to " + finalName));
    }
    // The new name is only durable once the folder is synced. The file itself is complete, so it stays when
    // this fails; the failure keeps the store from listing a chunk that a power loss could take away.
    if (int err = syncFolder_(folder)) throw ChunkWriterError::fromErrno(err, "fsync " + folder.filename().string());
    return finalPath;
}

}  // namespace pill
