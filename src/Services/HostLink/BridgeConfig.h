#pragma once
// The transport of the host link that the command line selects: TCP to a host and port, or the process's
// standard input and output (then host and port are unused and left empty/0). A plain value: any thread.
#include <cstdint>
#include <string>

namespace pill {

struct BridgeConfig {
    enum class Transport { tcp, stdio };

    Transport transport = Transport::tcp;
    std::string host;
    uint16_t port = 0;

    static BridgeConfig tcp(std::string host, uint16_t port) { return {Transport::tcp, std::move(host), port}; }
    static BridgeConfig stdio() { return {Transport::stdio, {}, 0}; }
    bool isStdio() const { return transport == Transport::stdio; }
    bool operator==(const BridgeConfig&) const = default;
};

}  // namespace pill
