#pragma once
// Colours written as hexadecimal text, as the overlay's palette writes them.
//
// colorFromHex(text): white space and newlines are trimmed from both ends and one leading "#" removed;
// the rest is scanned as a hexadecimal unsigned 64-bit number (an optional 0x prefix, scanning stops at the
// first non-digit, nothing scanned reads as 0, too many digits saturate). More than six characters after the
// "#" means the top byte is the opacity (AARRGGBB); otherwise RRGGBB at full opacity. Three-digit shorthand
// is not expanded: "#FFF" is the number 0xFFF. Pure functions: any thread.
#include <QColor>

#include <cstdint>
#include <string_view>

namespace pill {

QColor colorFromHex(std::string_view text);
// Red = bits 16-23, green = bits 8-15, blue = bits 0-7; opacity = bits 24-31 when includeAlpha, else 1.
QColor colorFromHex(uint64_t value, bool includeAlpha);

// The colour a fraction t (0...1) of the way from a to b, component by component with opacity; what an
// animated change of colour shows part-way.
QColor mixColors(const QColor& a, const QColor& b, double t);

}  // namespace pill
