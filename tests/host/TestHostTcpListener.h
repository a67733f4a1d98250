#pragma once
// The host's side of the TCP transport: a socket on 127.0.0.1 (or another IPv4 address of the machine)
// with a port the system picks. It can be bound without listening (connections are then refused, like a
// closed port) and start listening later on the same port.
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>

#include "TestHostConnection.h"

namespace pill::testhost {

class TcpListener {
public:
    // `port` 0 lets the system pick one; `address` in host byte order.
    explicit TcpListener(bool listenNow = true, int port = 0, uint32_t address = INADDR_LOOPBACK);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int port() const { return port_; }
    bool listen();
    // The next connection, or null after `timeout`.
    std::unique_ptr<Connection> accept(Millis timeout);
    void close();

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace pill::testhost
