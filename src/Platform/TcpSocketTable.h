#pragma once
// Who owns a TCP socket on this machine: the kernel lists every TCP socket with its two addresses and
// the uid of its owner in /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6, including IPv4 addresses
// mapped into IPv6 by a dual-stack socket).
//
// Used to check, on a connection within this machine, that the process listening at the other end runs
// as our own user. Pure functions and file reads; safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pill {

struct TcpSocketAddress {
    // IPv6 form: an IPv4 address is held mapped (::ffff:a.b.c.d), so that both tables compare alike.
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    static TcpSocketAddress ipv4(const std::array<uint8_t, 4>& bytes, uint16_t port);
    static TcpSocketAddress ipv6(const std::array<uint8_t, 16>& bytes, uint16_t port);
    bool operator==(const TcpSocketAddress&) const = default;
    std::string text() const;
};

namespace TcpSocketTable {

// The owner's uid of the socket listed in `table` (the text of /proc/net/tcp or tcp6) whose local end
// is `local` and whose remote end is `remote`; nothing when no such socket is listed. Sockets in
// TIME_WAIT belong to nobody any more and are passed over.
std::optional<uid_t> ownerIn(std::string_view table, const TcpSocketAddress& local, const TcpSocketAddress& remote);

// The same over both of the kernel's tables.
std::optional<uid_t> owner(const TcpSocketAddress& local, const TcpSocketAddress& remote);

}  // namespace TcpSocketTable

}  // namespace pill
