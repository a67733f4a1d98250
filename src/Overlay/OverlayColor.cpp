/*
 * Turns hexadecimal text into a QColor and blends two colours. The text form trims its input, lets
 * scanHex() read a number, and passes that on to the numeric form, which picks the bytes apart.
 * Malformed text raises no error: scanning just stops, and the digits read so far count.
 */
#include "Overlay/OverlayColor.h"

namespace pill {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters as a reader counts them: UTF-8 continuation bytes do not start a character.
size_t characterCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A hexadecimal scanner: leading blanks skipped, optional 0x, digits up to the first other character.
uint64_t scanHex(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    // The prefix is skipped only when a hexadecimal digit follows; a bare "0x" reads as its
    // leading 0.
    if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hexDigit(s[i + 2]) >= 0) {
        i += 2;
    }
    uint64_t value = 0;
    for (; i < s.size(); ++i) {
        const int d = hexDigit(s[i]);
        if (d < 0) break;
        // Checked before the shift, which would otherwise push the top four bits out of the
        // number.
        if (value > (UINT64_MAX >> 4)) return UINT64_MAX;
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return value;
}

}  // namespace

// Bits above those used are ignored, so a saturated number gives white.
QColor colorFromHex(uint64_t value, bool includeAlpha) {
    const int r = static_cast<int>((value >> 16) & 0xFF);
    const int g = static_cast<int>((value >> 8) & 0xFF);
    const int b = static_cast<int>(value & 0xFF);
    const int a = includeAlpha ? static_cast<int>((value >> 24) & 0xFF) : 255;
    return QColor(r, g, b, a);
}

QColor mixColors(const QColor& a, const QColor& b, double t) {
    // Clamped so that a t beyond either end gives that end's colour and no component leaves its
    // range.
    const float f = static_cast<float>(t < 0 ? 0 : (t > 1 ? 1 : t));
    auto lerp = [f](float x, float y) { return x + (y - x) * f; };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

QColor colorFromHex(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    std::string_view s = text.substr(begin, end - begin);
    if (!s.empty() && s.front() == '#') s.remove_prefix(1);
    // The length of the text, not the size of the number, decides about opacity: "#80FF0000" has
    // eight characters, giving red at opacity 128 of 255, while "#000000" is opaque black.
    return colorFromHex(scanHex(s), characterCount(s) > 6);
}

}  // namespace pill
