#include "Services/LogText.h"

#include <charconv>

namespace pill {

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string secondsText(double seconds) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds);
    if (ec != std::errc()) return "0.0";
    std::string out(text, end);
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // shortest form, plus a decimal
    return out;
}

std::string logValue(std::string_view value, size_t limit) {
    if (value.size() <= limit) return std::string(value);
    size_t keep = limit;
    // Step back over continuation bytes so that the cut never splits a character.
    while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
    std::string out(value.substr(0, keep));
    out += "...[cut, " + std::to_string(value.size()) + " bytes]";
    return out;
}

}  // namespace pill
