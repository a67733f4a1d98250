// Reading a socket's owner from the kernel's TCP tables: the exact pair of addresses, both tables,
// IPv4 addresses mapped into IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/TcpSocketTable.h"
#include "TestHostTcpListener.h"

using namespace pill;

namespace {

// Octets go in reading order and the port in host order, so a port can be written just as the
// table prints it: C559 in a row is 0xC559 here, 50521 in decimal.
TcpSocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return TcpSocketAddress::ipv4({a, b, c, d}, port);
}

// As the kernel prints them (x86: each 32-bit word of the address read in host order).
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:C559 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:C559 0100007F:A000 06 00000000:00000000 03:00001000 00000000     0        0 0 3 0\n"
    "   2: 0100007F:C559 0100007F:A001 01 00000000:00000000 00:00000000 00000000 65534        0 7 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:A001 0100007F:C559 01 00000000:00000000 00:00000000 00000000     0        0 8 1 0 20 4 30 10 -1\n"
    "   4: 0200007F:C559 0100007F:A002 03 00000000:00000000 00:00000000 00000000  1001        0 0 1 0\n";
// The address is four 32-bit words, each printed in host order, which is why the mapping prefix
// ::ffff: shows as FFFF0000 in the third word and ::1 ends in 01000000. Port 1F90 is the 8080 of
// the loopback case.
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:C559 0000000000000000FFFF00000100007F:A003 01 00000000:00000000 00:00000000 00000000  1002        0 9 1 0\n"
    "   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:A004 01 00000000:00000000 00:00000000 00000000  1003        0 9 1 0\n";

}  // namespace

TEST(TcpSocketTable, TheOwnerIsTheSocketWithExactlyThesePeersAndNotInTimeWait) {
    struct Case {
        const char* what;
        const char* table;
        TcpSocketAddress local, remote;
        // Empty means no socket matched. It has to differ from 0, which is a real owner: root's.
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"accepted socket of another user", kTcp, v4(127, 0, 0, 1, 0xC559), v4(127, 0, 0, 1, 0xA001), 65534},
        {"the other direction is another socket", kTcp, v4(127, 0, 0, 1, 0xA001), v4(127, 0, 0, 1, 0xC559), 0},
        {"time-wait belongs to nobody", kTcp, v4(127, 0, 0, 1, 0xC559), v4(127, 0, 0, 1, 0xA000), std::nullopt},
        {"a half-open request is listed", kTcp, v4(127, 0, 0, 2, 0xC559), v4(127, 0, 0, 1, 0xA002), 1001},
        {"the listener alone is no match", kTcp, v4(127, 0, 0, 1, 0xC559), v4(127, 0, 0, 1, 0xA009), std::nullopt},
        {"IPv4 mapped into IPv6", kTcp6, v4(127, 0, 0, 1, 0xC559), v4(127, 0, 0, 1, 0xA003), 1002},
        {"IPv6 loopback", kTcp6, TcpSocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080),
         TcpSocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0xA004), 1003},
        {"garbage", "no table here\n 0: zz:zz yy:yy 01 a b c 7", v4(127, 0, 0, 1, 1), v4(127, 0, 0, 1, 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TcpSocketTable::ownerIn(c.table, c.local, c.remote), c.owner);
    }
}

TEST(TcpSocketTable, FindsTheOwnerOfALiveLoopbackConnection) {
    testhost::TcpListener listener;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(listener.port()));
    // The kernel completes the handshake from the listen backlog, so this returns although nothing
    // has called accept yet.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    // The socket was never bound, so the kernel picked its port during connect; the lookup needs
    // that exact port.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size), 0);
    const auto ours = v4(127, 0, 0, 1, ntohs(mine.sin_port));
    const auto theirs = v4(127, 0, 0, 1, static_cast<uint16_t>(listener.port()));
    // Before and after the accept: the listening end is ours either way.
    EXPECT_EQ(TcpSocketTable::owner(theirs, ours), geteuid());
    // Held to the end of the test, so that the host's end of the connection stays open for the
    // lookups below.
    auto accepted = listener.accept(std::chrono::seconds(5));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(TcpSocketTable::owner(theirs, ours), geteuid());
    // The first argument is the local end of the socket looked for, so swapping the two asks about
    // the client's own socket.
    EXPECT_EQ(TcpSocketTable::owner(ours, theirs), geteuid());
    EXPECT_EQ(theirs.text(), "127.0.0.1:" + std::to_string(listener.port()));
    ::close(fd);
}
