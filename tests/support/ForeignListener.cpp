/*
 * Forks a child that gives up root, listens on a port and counts what arrives, with two pipes
 * tying it to the parent. The report pipe carries one ready byte and later the tally; the control
 * pipe carries no data, since closing its write end is the signal to stop. The constructor blocks
 * until the child is ready or dead. After that, letGo() collects the tally and reaps the child, or
 * the destructor kills it.
 */
#include "support/ForeignListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pill::test {

namespace {

// A pipe may deliver fewer bytes than asked for, so this reads on until the size is reached. End
// of file before that counts as failure.
bool readFully(int fd, void* data, size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child: system calls only, no allocation.
[[noreturn]] void serve(int port, uint32_t bindAddress, int control, int report) {
    // The groups go before the user: after setuid the process no longer has the right to change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(ForeignListener::kNobody) != 0 ||
        ::setuid(ForeignListener::kNobody) != 0) {
        ::_exit(2);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(bindAddress);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        ::_exit(3);
    }
    const char ready = 'L';
    if (::write(report, &ready, 1) != 1) ::_exit(4);

    constexpr int kMaxOpen = 60;
    pollfd fds[2 + kMaxOpen];
    int open = 0;
    ForeignListener::Tally tally;
    char buffer[4096];
    while (true) {
        fds[0] = {control, POLLIN, 0};
        fds[1] = {listener, POLLIN, 0};
        for (int i = 0; i < open; ++i) fds[2 + i].events = POLLIN;
        if (::poll(fds, static_cast<nfds_t>(2 + open), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The parent closes its end instead of writing, which poll reports as POLLHUP even though
        // POLLIN alone was asked for.
        if (fds[0].revents) break;  // told to let go
        for (int i = 0; i < open;) {
            if (!fds[2 + i].revents) {
                ++i;
                continue;
            }
            const ssize_t n = ::read(fds[2 + i].fd, buffer, sizeof buffer);
            if (n > 0) {
                tally.bytes += static_cast<uint64_t>(n);
                ++i;
                continue;
            }
            ::close(fds[2 + i].fd);
            // The last entry fills the gap together with its revents, so i stays put and the moved
            // entry is looked at next.
            fds[2 + i] = fds[2 + open - 1];
            --open;
        }
        if (fds[1].revents && open < kMaxOpen) {
            const int accepted = ::accept(listener, nullptr, nullptr);
            if (accepted >= 0) {
                ++tally.connections;
                fds[2 + open] = {accepted, POLLIN, 0};
                ++open;
            }
        }
    }
    ::close(listener);
    for (int i = 0; i < open; ++i) ::close(fds[2 + i].fd);
    (void)!::write(report, &tally, sizeof tally);
    ::_exit(0);
}

}  // namespace

bool ForeignListener::available() { return ::geteuid() == 0; }

ForeignListener::ForeignListener(int port, uint32_t address) {
    int control[2], report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(control[0]);
        ::close(control[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(control[1]);
        ::close(report[0]);
        serve(port, address, control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    char ready = 0;
    // An 'L' means that listen succeeded. A child that exits earlier gives end of file, because
    // the parent has already closed its own copy of the write end.
    listening_ = pid_ > 0 && readFully(report_, &ready, 1) && ready == 'L';
}

std::optional<ForeignListener::Tally> ForeignListener::letGo() {
    if (pid_ <= 0) return std::nullopt;
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    Tally tally;
    // The child closes its sockets before it writes the tally, so once this arrives the port is
    // free of it.
    const bool told = readFully(report_, &tally, sizeof tally);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A second letGo() now returns nothing, and the destructor does not signal a pid that may
    // belong to another process by then.
    pid_ = -1;
    if (!told) return std::nullopt;
    return tally;
}

ForeignListener::~ForeignListener() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (control_ >= 0) ::close(control_);
    if (report_ >= 0) ::close(report_);
}

}  // namespace pill::test
