/*
 * Builds the id from two 64-bit words of system randomness, overwrites the six fixed bits, then
 * prints both words from the top nibble down.
 */
#include "Platform/RandomUuid.h"

#include <cstdint>
#include <random>

namespace pill {

std::string makeRandomUuid(UuidCase letters) {
    thread_local std::random_device device;
    auto word = [] { return uint64_t{device()} << 32 | uint64_t{device()}; };
    uint64_t high = word();
    uint64_t low = word();
    high = (high & ~uint64_t{0xF000}) | uint64_t{0x4000};         // version 4
    low = (low & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);  // RFC 4122 variant
    const char* digits = letters == UuidCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
        const uint64_t bits = i < 16 ? high : low;
        // With i = 12 the shift is 60 - 48 = 12, which lands on the version nibble set above.
        id.push_back(digits[(bits >> (60 - 4 * (i % 16))) & 0xF]);
    }
    return id;
}

}  // namespace pill
