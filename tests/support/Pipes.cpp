#include "support/Pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pill::test {

Pipe makePipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string readAvailable(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

bool fillToTheLastByte(int fd) {
    // A byte at a time: a larger write may be refused whole while the pipe still has room for part of it.
    const char byte = 'f';
    while (::write(fd, &byte, 1) == 1) {
    }
    return errno == EAGAIN;
}

}  // namespace pill::test
