/*
 * Reads single fields out of a JSON object without throwing on a wrong type: lenientField() finds
 * the value, and the two typed readers test its kind before converting it.
 */
#include "Services/LenientRead.h"

#include <cmath>

#include "Services/TextTrim.h"

namespace pill {

// The result points into `dictionary`, so it must not outlive it or a change to it. A key holding
// JSON null gives a non-null pointer.
const nlohmann::json* lenientField(const nlohmann::json& dictionary, const std::string& key) {
    if (!dictionary.is_object()) return nullptr;
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &*it;
}

bool lenientSwitch(const nlohmann::json& dictionary, const std::string& key, bool fallback, bool acceptText) {
    const nlohmann::json* field = lenientField(dictionary, key);
    if (!field) return fallback;
    if (field->is_boolean()) return field->get<bool>();
    // Tested before the signed case because is_number_integer() is also true for unsigned values.
    if (field->is_number_unsigned()) return field->get<uint64_t>() != 0;
    if (field->is_number_integer()) return field->get<int64_t>() != 0;
    // 0.5 reads as true.
    if (field->is_number_float()) return field->get<double>() != 0.0;
    if (acceptText && field->is_string()) {
        const std::string word = asciiLowercased(trimWhitespaceAndNewlines(field->get_ref<const std::string&>()));
        if (word == "true") return true;
        if (word == "false") return false;
    }
    return fallback;
}

std::optional<double> lenientCoordinate(const nlohmann::json& dictionary, const std::string& key) {
    const nlohmann::json* field = lenientField(dictionary, key);
    if (!field || !field->is_number()) return std::nullopt;
    const double value = field->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace pill
