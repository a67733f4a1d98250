/*
 * Reads a whole file within a size bound. readRegularFile checks type and size on the open
 * descriptor, not the path, so what was checked is what readUpTo then reads. Each failure returns
 * early with error set and text left empty.
 */
#include "Platform/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/UniqueFd.h"

namespace pill {

bool readUpTo(int fd, std::string& out, size_t limit) {
    char buffer[16384];
    // Equality must read on: with limit 100, 100 bytes may be the whole file, and only another
    // read tells. That read can carry out past limit by up to 16384 bytes.
    while (out.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

RegularFileRead readRegularFile(const std::string& path, size_t maxBytes, LastLink link) {
    RegularFileRead result;
    const int noFollow = link == LastLink::refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        result.error = errno;
        return result;
    }
    if (::fstat(fd.get(), &result.info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(result.info.st_mode)) {
        result.error = EINVAL;
        return result;
    }
    if (result.info.st_size < 0 || static_cast<size_t>(result.info.st_size) > maxBytes) {
        result.error = EFBIG;
        return result;
    }
    // Read to the end, or past the bound: a file that grew since fstat is as much too large.
    std::string text;
    if (!readUpTo(fd.get(), text, maxBytes)) {
        result.error = errno;
        return result;
    }
    if (text.size() > maxBytes) {
        result.error = EFBIG;
        return result;
    }
    result.text = std::move(text);
    return result;
}

}  // namespace pill
