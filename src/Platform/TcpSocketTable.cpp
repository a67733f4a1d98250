/*
 * Finds the uid behind a TCP connection by scanning the kernel's text tables for a line whose two
 * ends match the caller's. owner() reads each table whole and passes the text to ownerIn(), which
 * cuts it into lines and fields, turns the address fields into TcpSocketAddress values through
 * parseAddress() and compares them. Both address families end in one 16-byte form, so an IPv4 pair
 * can also match a line of the IPv6 table. No state is kept between calls.
 */
#include "Platform/TcpSocketTable.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace pill {

namespace {

constexpr std::string_view kTimeWait = "06";

// The whole text must be hex digits: an empty string, a stray character or a value above 32 bits
// gives nothing, so "16x" is refused rather than read as 0x16.
std::optional<uint32_t> hexWord(std::string_view text) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:C559" or 32 hex digits and a port. The kernel prints each 32-bit word of the address as it
// lies in memory, read as a host-order integer; copying the integer back gives the address's bytes.
std::optional<TcpSocketAddress> parseAddress(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    auto port = hexWord(text.substr(colon + 1));
    // hexWord() lets 32 bits through, so the range is checked before the casts below; "1C559"
    // would otherwise be cut to port 0xC559.
    if (!port || *port > 0xFFFF) return std::nullopt;
    if (hex.size() == 8) {
        auto word = hexWord(hex);
        if (!word) return std::nullopt;
        std::array<uint8_t, 4> bytes{};
        // On a little-endian machine "0100007F" becomes the integer 0x0100007F, which lies in
        // memory as 7F 00 00 01: 127.0.0.1.
        std::memcpy(bytes.data(), &*word, 4);
        return TcpSocketAddress::ipv4(bytes, static_cast<uint16_t>(*port));
    }
    if (hex.size() == 32) {
        std::array<uint8_t, 16> bytes{};
        for (size_t i = 0; i < 4; ++i) {
            auto word = hexWord(hex.substr(i * 8, 8));
            if (!word) return std::nullopt;
            std::memcpy(bytes.data() + i * 4, &*word, 4);
        }
        return TcpSocketAddress::ipv6(bytes, static_cast<uint16_t>(*port));
    }
    return std::nullopt;
}

std::string readAll(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TcpSocketAddress TcpSocketAddress::ipv4(const std::array<uint8_t, 4>& bytes, uint16_t port) {
    TcpSocketAddress a;
    // Bytes 0 to 9 are already zero from the member's initialiser, which completes the mapped
    // prefix that text() looks for.
    a.address[10] = 0xFF;
    a.address[11] = 0xFF;
    std::memcpy(a.address.data() + 12, bytes.data(), 4);
    a.port = port;
    return a;
}

TcpSocketAddress TcpSocketAddress::ipv6(const std::array<uint8_t, 16>& bytes, uint16_t port) {
    TcpSocketAddress a;
    a.address = bytes;
    a.port = port;
    return a;
}

std::string TcpSocketAddress::text() const {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char buffer[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(address.data(), mapped, sizeof mapped) == 0) {
        inet_ntop(AF_INET, address.data() + 12, buffer, sizeof buffer);
        return std::string(buffer) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
    return "[" + std::string(buffer) + "]:" + std::to_string(port);
}

namespace TcpSocketTable {

std::optional<uid_t> ownerIn(std::string_view table, const TcpSocketAddress& local, const TcpSocketAddress& remote) {
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        const std::string_view line = table.substr(start, end - start);
        // Moved on before the `continue`s below, so that a skipped line cannot be read again;
        // after a last line without a newline it passes the table's size and ends the loop.
        start = end + 1;
        // Fields: sl, local address, remote address, state, tx:rx queues, timer, retransmits, uid, ...
        std::vector<std::string_view> fields;
        size_t at = 0;
        while (at < line.size() && fields.size() < 8) {
            while (at < line.size() && line[at] == ' ') ++at;
            const size_t from = at;
            while (at < line.size() && line[at] != ' ') ++at;
            if (at > from) fields.push_back(line.substr(from, at - from));
        }
        if (fields.size() < 8 || fields[3] == kTimeWait) continue;
        auto own = parseAddress(fields[1]);
        auto other = parseAddress(fields[2]);
        // The table's heading line drops out here, since its "local_address" holds no colon to
        // parse.
        if (!own || !other || !(*own == local) || !(*other == remote)) continue;
        uid_t uid = 0;
        auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) continue;
        return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> owner(const TcpSocketAddress& local, const TcpSocketAddress& remote) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // A table that cannot be opened reads as empty text and so simply has no match.
        if (auto uid = ownerIn(readAll(path), local, remote)) return uid;
    }
    return std::nullopt;
}

}  // namespace TcpSocketTable

}  // namespace pill
