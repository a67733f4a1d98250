#pragma once
// The test host's own frame codec, written apart from the helper's so that a framing bug cannot hide in
// both: a 4-byte big-endian length, then the JSON body.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pill::testhost {

// Header + compact body.
std::string encodeFrame(const nlohmann::json& message);
// A header with any length value followed by any bytes, for malformed input.
std::string rawFrame(uint32_t length, const std::string& body);

// Collects bytes and yields whole bodies. An invalid length (0 or over 16 MiB) sets broken().
class FrameCollector {
public:
    void add(const char* data, size_t size) { pending_.append(data, size); }
    std::optional<std::string> nextBody();
    bool broken() const { return broken_; }

private:
    std::string pending_;
    bool broken_ = false;
};

}  // namespace pill::testhost
