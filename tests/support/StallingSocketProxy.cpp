/*
 * Accepts unix-socket clients at once but leaves their bytes unread until release, then connects
 * each to the target and copies data both ways. One thread owns the connections and runs a poll
 * loop; other threads reach it only through atomics and a wake pipe. A pair ends when either side
 * closes or fails, or when the target cannot be reached.
 */
#include "StallingSocketProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace pill::test {

namespace {

// The struct starts zeroed and at most size minus one bytes are copied, so the path stays
// terminated.
sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

}  // namespace

StallingSocketProxy::StallingSocketProxy(std::filesystem::path socketPath, std::filesystem::path targetPath)
    : socketPath_(std::move(socketPath)), targetPath_(std::move(targetPath)) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = addressOf(socketPath_);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 8) != 0 || pipe(wakePipe_) != 0) {
        throw std::runtime_error("proxy socket failed");
    }
    thread_ = std::thread([this] { run(); });
}

StallingSocketProxy::~StallingSocketProxy() {
    // Set before the write, so the loop sees it when the pipe wakes poll. The thread must be
    // joined before the descriptors are closed, since it still uses them until then.
    stopping_.store(true);
    (void)!write(wakePipe_[1], "x", 1);
    thread_.join();
    close(listenFd_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    std::filesystem::remove(socketPath_);
}

void StallingSocketProxy::run() {
    struct Pair {
        int client;
        int server;  // -1 until released
    };
    std::vector<Pair> pairs;
    while (!stopping_.load()) {
        // Connect held clients once released.
        if (released_.load()) {
            for (auto& p : pairs) {
                if (p.server >= 0) continue;
                p.server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_un a = addressOf(targetPath_);
                if (connect(p.server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                    close(p.server);
                    // Marks a failed connect; the pair is ended further down in this same pass,
                    // which closes the client.
                    p.server = -2;
                }
            }
        }
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        for (auto& p : pairs) {
            // A held client asks for no events, so its request waits in the socket buffer. poll
            // still reports a hang-up, which lets a client that gives up be noticed before
            // release.
            fds.push_back({p.client, static_cast<short>(p.server >= 0 ? POLLIN : 0), 0});
            // poll skips negative descriptors. Keeping a slot for the absent server gives each
            // pair exactly two, so pair 1 is found at 4 and 5.
            fds.push_back({p.server >= 0 ? p.server : -1, POLLIN, 0});
        }
        // release() does not write to the wake pipe, so the 10 ms limit bounds how long an idle
        // loop takes to notice it.
        poll(fds.data(), fds.size(), 10);
        const size_t polled = pairs.size();  // pairs that have slots in fds
        if (fds[0].revents & POLLIN) {
            const int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                pairs.push_back({c, -1});
                accepted_.fetch_add(1);
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            auto& p = pairs[i];
            const pollfd& cf = fds[2 + 2 * i];
            const pollfd& sf = fds[3 + 2 * i];
            bool ended = p.server == -2;
            char buffer[65536];
            // MSG_NOSIGNAL: a side that has already hung up ends the pair instead of killing the test
            // process with SIGPIPE.
            if (!ended && (cf.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = read(p.client, buffer, sizeof buffer);
                ended = n <= 0 || (p.server >= 0 && send(p.server, buffer, n, MSG_NOSIGNAL) != n);
            }
            if (!ended && p.server >= 0 && (sf.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = read(p.server, buffer, sizeof buffer);
                ended = n <= 0 || send(p.client, buffer, n, MSG_NOSIGNAL) != n;
            }
            if (ended) {
                close(p.client);
                if (p.server >= 0) close(p.server);
                p.client = -1;
                closed_.fetch_add(1);
            }
        }
        // Removed only after the loop, because erasing earlier would shift pairs against their
        // slots in fds.
        std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    for (auto& p : pairs) {
        close(p.client);
        if (p.server >= 0) close(p.server);
    }
}

}  // namespace pill::test
