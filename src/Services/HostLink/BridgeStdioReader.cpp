#include "Services/HostLink/BridgeStdioReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace pill {

static constexpr size_t kReadChunkBytes = 65536;

BridgeStdioReader::BridgeStdioReader(int inputFd, std::function<void(std::string)> onBytes,
                                     std::function<void()> onEnd)
    : inputFd_(inputFd), onBytes_(std::move(onBytes)), onEnd_(std::move(onEnd)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a wake pipe the reader could never be stopped; the process is out of descriptors.
        std::perror("[MacHelper] NativeBridge stdio reader: pipe2");
        std::abort();
    }
    wakeRead_ = UniqueFd(fds[0]);
    wakeWrite_ = UniqueFd(fds[1]);
    thread_ = std::thread([this] { run(); });
}

BridgeStdioReader::~BridgeStdioReader() { stop(); }

void BridgeStdioReader::stop() {
    if (!thread_.joinable()) return;
    const char wake = 1;
    while (::write(wakeWrite_.get(), &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void BridgeStdioReader::run() {
    pthread_setname_np(pthread_self(), "bridge.stdin");
    std::string chunk(kReadChunkBytes, '\0');
    while (true) {
        pollfd fds[2] = {{inputFd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;  // cannot wait any more: treated as the end of input
        }
        if (fds[1].revents != 0) return;  // stopped: no handler runs
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(inputFd_, chunk.data(), chunk.size());
        if (n > 0) {
            onBytes_(std::string(chunk.data(), static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // 0: end of input; any other error: the input is unusable
    }
    onEnd_();
}

}  // namespace pill
