/*
 * Builds the two kinds of chunk-write failure with their message text; fromErrno picks between
 * them and goes through the other two factories.
 */
#include "Services/Recording/ChunkWriterError.h"

#include <cerrno>
#include <system_error>

namespace pill {

ChunkWriterError ChunkWriterError::diskFull(int64_t availableBytes) {
    return ChunkWriterError(Kind::diskFull, availableBytes,
                            "disk full: " + std::to_string(availableBytes) + " bytes available");
}

ChunkWriterError ChunkWriterError::io(std::string text) {
    return ChunkWriterError(Kind::io, 0, "chunk write failed: " + text);
}

ChunkWriterError ChunkWriterError::fromErrno(int errorNumber, const std::string& context) {
    // An errno carries no free-space figure, so the count is 0 and the text reads "disk full: 0
    // bytes available".
    if (errorNumber == ENOSPC) return diskFull(0);
    // generic_category's message is strerror's text, without strerror's shared buffer.
    return io(context + ": " + std::generic_category().message(errorNumber) + " (" + std::to_string(errorNumber) +
              ")");
}

}  // namespace pill
