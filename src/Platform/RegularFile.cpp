#include "Platform/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/UniqueFd.h"

namespace pill {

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
    // Read to the end, one byte past the bound: a file that grew since fstat is as much too large.
    std::string text(maxBytes + 1, '\0');
    size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        used += static_cast<size_t>(n);
    }
    if (used > maxBytes) {
        result.error = EFBIG;
        return result;
    }
    text.resize(used);
    result.text = std::move(text);
    return result;
}

}  // namespace pill
