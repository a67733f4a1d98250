/*
 * Binds an IPv4 socket, reports its port and turns each accepted client into a Connection.
 * Failures do not throw: port() stays 0 when binding failed, and accept() returns null.
 */
#include "TestHostTcpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pill::testhost {

TcpListener::TcpListener(bool listenNow, int port, uint32_t bindAddress) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(bindAddress);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    if (port != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // With port 0 the system has only now chosen a number, so it is read back from the socket.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (listenNow) listen();
}

TcpListener::~TcpListener() { close(); }

bool TcpListener::listen() { return fd_ >= 0 && ::listen(fd_, 16) == 0; }

std::unique_ptr<Connection> TcpListener::accept(Millis timeout) {
    if (fd_ < 0) return nullptr;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return nullptr;
    // Without this, small frames could be held back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<Connection>(client, client);
}

void TcpListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace pill::testhost
