#pragma once
// Reading fields of a host request's payload, as the request handlers count them.
//
// A field of the wrong kind is treated exactly as a missing one. These are the request handlers' rules;
// the overlay preference stores read their own fields more leniently.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pill::RequestPayload {

// A JSON string (possibly empty).
std::optional<std::string> string(const nlohmann::json& payload, const char* key);
// A JSON string with at least one character (no trimming).
std::optional<std::string> nonEmptyString(const nlohmann::json& payload, const char* key);
// true/false, or a number equal to 0 or 1.
std::optional<bool> boolean(const nlohmann::json& payload, const char* key);
// Any JSON number; a JSON boolean counts as 1 or 0.
std::optional<double> number(const nlohmann::json& payload, const char* key);

// A wall-clock time in epoch milliseconds: a finite number within the signed 64-bit range, truncated
// toward zero. Anything else (NaN, infinities, out of range) is unusable.
std::optional<int64_t> epochMilliseconds(double value);

// A name that can stand as one folder below the chunk root and nowhere else: not empty, not "." or
// "..", no "/", at most 255 bytes, and no control character (C0, DEL or C1; a newline would break the
// log lines that name the session).
bool isSafePathComponent(const std::string& name);

}  // namespace pill::RequestPayload
