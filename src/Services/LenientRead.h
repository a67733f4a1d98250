#pragma once
// Field-by-field reading of the overlay preferences kept in the user defaults: each field is taken when
// it holds an accepted form and otherwise falls back, independently of the other fields.
//
// A dictionary that is not a JSON object reads as having no keys. Pure functions: any thread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pill {

// The JSON value under `key`, or nothing when `dictionary` is not an object or lacks the key.
const nlohmann::json* lenientField(const nlohmann::json& dictionary, const std::string& key);

// A switch: a boolean; any number (non-zero is true); with `acceptText`, also a string that is "true" or
// "false" in any letter case once trimmed of white space and line ends. Anything else: `fallback`.
bool lenientSwitch(const nlohmann::json& dictionary, const std::string& key, bool fallback, bool acceptText);

// A coordinate: any finite number; nothing for a missing key, a non-number or a NaN/infinity.
std::optional<double> lenientCoordinate(const nlohmann::json& dictionary, const std::string& key);

}  // namespace pill
