#pragma once
// The host link's frame: a 4-byte big-endian body length, then one compact UTF-8 JSON object.
//
// Pure functions, usable from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pill {

struct BridgeFrame {
    // Incoming bodies are 1 to 16 MiB inclusive; anything else is an invalid length.
    static constexpr uint32_t kMaxBodyLength = 16u * 1024u * 1024u;
    static constexpr size_t kHeaderSize = 4;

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
