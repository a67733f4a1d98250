/*
 * Fills a palette from one table that pairs each field with its dark and light colour. The
 * constructor copies one column into the fields through member pointers, and fields() lists the
 * same rows without their colours. The table is built on first use and only read afterwards, so a
 * new colour needs both a member in the struct and a row here.
 */
#include "Overlay/OverlayPalette.h"

#include "Overlay/OverlayColor.h"

#include <vector>

namespace pill {

namespace {

// Alpha runs from 0 to 1; beyond that range fromRgbF gives an invalid colour.
QColor white(double a) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(a)); }
QColor black(double a) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(a)); }
// Channels run from 0 to 255 but alpha from 0 to 1, so it is set separately.
QColor srgb(int r, int g, int b, double a) {
    QColor c(r, g, b);
    c.setAlphaF(static_cast<float>(a));
    return c;
}
QColor hex(const char* text) { return colorFromHex(text); }

struct Entry {
    const char* name;
    QColor OverlayPalette::*field;
    QColor dark;
    QColor light;
};

// Makes the name and the member pointer from one word, so a row's label cannot drift from the
// field it fills.
#define PILL_PALETTE_FIELD(name) #name, &OverlayPalette::name

const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = {
        {PILL_PALETTE_FIELD(foreground), white(0.92), hex("#1D1D1F")},
        {PILL_PALETTE_FIELD(secondaryForeground), srgb(235, 235, 245, 0.6), srgb(60, 60, 67, 0.6)},
        {PILL_PALETTE_FIELD(wave), hex("#6A97FF"), hex("#215FFF")},
        {PILL_PALETTE_FIELD(accent), hex("#2F6BFF"), hex("#215FFF")},
        {PILL_PALETTE_FIELD(accentHover), hex("#4A80FF"), hex("#1A4CCC")},
        {PILL_PALETTE_FIELD(stop), hex("#FF453A"), hex("#D92D20")},
        {PILL_PALETTE_FIELD(stopHover), hex("#FF6259"), hex("#B42318")},
        {PILL_PALETTE_FIELD(go), hex("#2EA04B"), hex("#039855")},
        {PILL_PALETTE_FIELD(goHover), hex("#38B356"), hex("#027A48")},
        {PILL_PALETTE_FIELD(pausedDot), hex("#FFB340"), hex("#F79009")},
        {PILL_PALETTE_FIELD(iconFill), white(0.12), black(0.06)},
        {PILL_PALETTE_FIELD(iconFillHover), white(0.19), black(0.11)},
        {PILL_PALETTE_FIELD(iconFillPressed), white(0.26), black(0.16)},
        {PILL_PALETTE_FIELD(fallbackSurfaceTint), srgb(42, 42, 44, 0.74), srgb(246, 246, 246, 0.74)},
        {PILL_PALETTE_FIELD(fallbackHover), white(0.08), black(0.05)},
        {PILL_PALETTE_FIELD(surfaceEdge), black(0.6), black(0.1)},
        {PILL_PALETTE_FIELD(surfaceInnerEdge), white(0.1), white(0.55)},
        {PILL_PALETTE_FIELD(shadow), black(0.36), srgb(30, 41, 59, 0.1)},
        {PILL_PALETTE_FIELD(closeBadgeFill), srgb(74, 74, 78, 0.96), white(0.96)},
        {PILL_PALETTE_FIELD(closeBadgeGlyph), white(0.85), srgb(60, 60, 67, 0.85)},
        {PILL_PALETTE_FIELD(closeBadgeEdge), black(0.6), black(0.14)},
        {PILL_PALETTE_FIELD(closeBadgeShadow), black(0.4), black(0.14)},
    };
    return entries;
}

#undef PILL_PALETTE_FIELD

}  // namespace

// A member without a row would keep QColor's default, which is an invalid colour.
OverlayPalette::OverlayPalette(ColorScheme scheme) {
    // Every scheme but dark takes the light column.
    for (const Entry& e : table()) this->*(e.field) = scheme == ColorScheme::dark ? e.dark : e.light;
}

// Row order in the table decides the order here. The names are string literals, so the pointers
// stay valid after the vector is gone.
std::vector<std::pair<const char*, QColor OverlayPalette::*>> OverlayPalette::fields() {
    std::vector<std::pair<const char*, QColor OverlayPalette::*>> out;
    for (const Entry& e : table()) out.emplace_back(e.name, e.field);
    return out;
}

QColor OverlayPalette::neutralFill(double, const QColor& fallback) const { return fallback; }

}  // namespace pill
