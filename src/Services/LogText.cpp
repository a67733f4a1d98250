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

}  // namespace pill
