#pragma once
// Stores each encoded chunk as one complete file: <root>/<localSessionId>/<serial>.mp3.
//
// A chunk is written as "<serial>.mp3.tmp", synced, then renamed, and the session folder is synced after the
// rename, so a file under its final name is always complete and the name survives a power loss before the
// store's row for it is written; a failed write removes its temporary file. Folders are 0700 and chunk
// files 0600 (PrivateFiles). Before each write at least 50 MiB must be free on
// the chunk root's volume. The session id must be one safe path component (not empty, ".", "..", no "/" or
// NUL, at most 255 bytes), so nothing is ever written outside the root.
//
// Thread contract: no mutable state, no lock, no queue; the recorder calls it on its own queue. Concurrent
// calls for different sessions or serials do not interfere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "Platform/PrivateFiles.h"
#include "Services/Recording/ChunkWriterError.h"

namespace pill {

class ChunkWriter {
public:
    // Bytes available to an unprivileged writer on the volume holding `directory`; nothing when the
    // platform gives no figure (counted as unlimited). Throws std::system_error on failure.
    using FreeSpaceQuery = std::function<std::optional<int64_t>(const std::filesystem::path& directory)>;

    // The least free space a chunk write needs: 50 MiB.
    static constexpr int64_t kMinimumFreeBytes = 52'428'800;

    explicit ChunkWriter(std::filesystem::path rootDirectory, FreeSpaceQuery freeSpace = volumeAvailableBytes,
                         PrivateFiles::FolderSync syncFolder = PrivateFiles::syncFolder);

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }

    // The root plus the session id as a folder (not created). Throws ChunkWriterError::io for an id that is
    // not a single safe path component.
    std::filesystem::path sessionDirectory(const std::string& localSessionId) const;
    // Creates the session folder if missing (and the root with it) and returns it; throws ChunkWriterError::io.
    std::filesystem::path prepareSession(const std::string& localSessionId) const;
    // Free bytes on the chunk root's volume (creating the root first); throws ChunkWriterError::io.
    int64_t availableBytes() const;
    // Writes one chunk file atomically and returns its final path; throws ChunkWriterError.
    std::filesystem::path write(const std::string& localSessionId, int64_t serial,
                                std::span<const uint8_t> data) const;

    // The real query: statvfs's blocks available to unprivileged users times the fragment size.
    static std::optional<int64_t> volumeAvailableBytes(const std::filesystem::path& directory);

private:
    void ensureFreeSpace() const;

    std::filesystem::path rootDirectory_;
    FreeSpaceQuery freeSpace_;
    PrivateFiles::FolderSync syncFolder_;
};

}  // namespace pill
