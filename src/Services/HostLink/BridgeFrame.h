#pragma once
// The host link's frame: a 4-byte big-endian body length, then one compact UTF-8 JSON object.
//
// Pure functions, usable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pill {

struct BridgeFrame {
    // Incoming bodies are 1 to 16 MiB inclusive; anything else is an invalid length.
    static constexpr uint32_t kMaxBodyLength = 16u * 1024u * 1024u;
    static constexpr size_t kHeaderSize = 4;
    // Arrays and objects inside each other, the envelope itself counting as the first. Far more than
    // any message of the host needs, and little enough that copying, walking or freeing a parsed body
    // can never exhaust a thread's stack (the JSON library does all three recursively).
    static constexpr int kMaxNestingDepth = 256;

    // The body parsed as JSON, or nothing when it is not JSON or nests deeper than kMaxNestingDepth.
    // The depth is counted while parsing, so no deeper value is ever built.
    static std::optional<nlohmann::json> parseBody(std::string_view body);

    // True for a JSON object whose numbers are all finite (NaN and infinity have no JSON form).
    // Walks without recursion, so any nesting depth is safe.
    static bool isSendable(const nlohmann::json& message);

    // The whole frame (header + compact body), or nothing when the message is not sendable or does not
    // serialise (a string that is not valid UTF-8). The sender does not check the 16 MiB bound.
    static std::optional<std::string> encode(const nlohmann::json& message);

    static uint32_t readLength(const char* header);
    static void writeLength(uint32_t length, char* header);
};

}  // namespace pill
