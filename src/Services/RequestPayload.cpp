/*
 * Reads typed fields out of a JSON payload and checks values taken from it. The typed readers look
 * the key up through field(), test the JSON type and copy the value out, so absent and mistyped
 * fields both end as std::nullopt. The time and name checks take values already read.
 */
#include "Services/RequestPayload.h"

#include <cmath>

namespace pill::RequestPayload {

// The result points into payload and must not outlive it. An explicit null comes back as a found
// value, and the callers' type tests turn it away.
static const nlohmann::json* field(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> string(const nlohmann::json& payload, const char* key) {
    const auto* v = field(payload, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> nonEmptyString(const nlohmann::json& payload, const char* key) {
    auto s = string(payload, key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

std::optional<bool> boolean(const nlohmann::json& payload, const char* key) {
    const auto* v = field(payload, key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) {
        double d = v->get<double>();
        // Compared as doubles: 1 and 1.0 both give true, while 2 or 0.5 falls through to
        // std::nullopt.
        if (d == 0) return false;
        if (d == 1) return true;
    }
    return std::nullopt;
}

std::optional<double> number(const nlohmann::json& payload, const char* key) {
    const auto* v = field(payload, key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
    return std::nullopt;
}

std::optional<int64_t> epochMilliseconds(double value) {
    // NaN would pass both range comparisons below, and casting it to an integer is undefined.
    if (!std::isfinite(value)) return std::nullopt;
    double t = std::trunc(value);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

static bool hasControlCharacter(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, or UTF-8 bytes would be negative where char is signed and count as below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // U+0080 to U+009F in UTF-8: 0xC2 followed by 0x80...0x9F.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool isSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    return name.find('/') == std::string::npos && !hasControlCharacter(name);
}

}  // namespace pill::RequestPayload
