/*
 * Checks the overlay's colours from the parsing of hex text up to the finished palette for the
 * dark and light schemes, and the blending between two colours. Nearly all colour checks go
 * through expectColor(), which wants exact red, green and blue and a close alpha. The palette test
 * walks one table of member pointers, so the same rows serve both schemes and the list returned by
 * fields().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Overlay/OverlayColor.h"
#include "Overlay/OverlayPalette.h"
#include "Overlay/OverlayStyle.h"

using namespace pill;

namespace {

struct Rgba {
    int r, g, b;
    double a;
};

void expectColor(const QColor& c, Rgba want) {
    EXPECT_EQ(c.red(), want.r);
    EXPECT_EQ(c.green(), want.g);
    EXPECT_EQ(c.blue(), want.b);
    EXPECT_NEAR(c.alphaF(), want.a, 1e-3);
    // red(), green() and blue() also answer for colours kept in another model such as HSV, so the
    // model needs a check of its own.
    EXPECT_EQ(c.spec(), QColor::Rgb);  // sRGB
}

}  // namespace

TEST(ColorFromHex, ParsesAsTheRulesSay) {
    struct Case {
        std::string text;
        Rgba want;
    };
    // White space is trimmed, one leading # is dropped, and the remaining characters are counted
    // and scanned as a hex number. Up to six characters give an opaque colour; with more, alpha
    // comes from bits 24 to 31. So "#2F6B" is the number 0x2F6B, opaque, with red 0. The # is not
    // counted, or "#2F6BFF" would have seven characters and turn out transparent.
    const std::vector<Case> cases = {
        {"#2F6BFF", {47, 107, 255, 1}},
        {"2F6BFF", {47, 107, 255, 1}},
        {"  #2F6BFF \n", {47, 107, 255, 1}},
        {"\t\n2F6BFF\r\n", {47, 107, 255, 1}},
        {"#1a2b3c", {26, 43, 60, 1}},
        {"#802F6BFF", {47, 107, 255, 128.0 / 255}},  // AARRGGBB: alpha first
        {"#FF2F6BFF", {47, 107, 255, 1}},
        {"#FFF", {0, 15, 255, 1}},  // the number 0xFFF, no shorthand
        {"#12", {0, 0, 0x12, 1}},
        {"zzz", {0, 0, 0, 1}},          // nothing scanned, six characters or fewer: opaque black
        {"", {0, 0, 0, 1}},
        {"#", {0, 0, 0, 1}},
        {"zzzzzzz", {0, 0, 0, 0}},      // nothing scanned, more than six: transparent black
        {"#2F6BFFzz", {47, 107, 255, 0}},  // scanning stops at z; eight characters read the top byte (0)
        {"0x2F6BFF", {47, 107, 255, 0}},   // the 0x prefix is scanned, but counts as characters
        {"##2F6BFF", {0, 0, 0, 0}},        // only one # is removed
        {"#2F6B", {0, 0x2F, 0x6B, 1}},
        {"FFFFFFFFFFFFFFFFFFFF", {255, 255, 255, 1}},  // too many digits saturate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("hex \"" + c.text + "\"");
        expectColor(colorFromHex(c.text), c.want);
    }
}

TEST(ColorFromHex, NumberWithAndWithoutAlpha) {
    expectColor(colorFromHex(0x80112233ull, false), {0x11, 0x22, 0x33, 1});
    // The flag alone decides whether the top byte is used: 0x80 gives 128/255, about 0.502, and is
    // ignored in the call above.
    expectColor(colorFromHex(0x80112233ull, true), {0x11, 0x22, 0x33, 128.0 / 255});
    expectColor(colorFromHex(0xFFFFFF0000112233ull, true), {0x11, 0x22, 0x33, 0});  // only bits 0-31 count
}

TEST(OverlayPalette, BothColumnsByScheme) {
    const OverlayPalette dark(ColorScheme::dark);
    const OverlayPalette light(ColorScheme::light);
    struct Case {
        const char* name;
        // A pointer to member names the field without an object, so it can be applied to the dark
        // and to the light palette alike.
        QColor OverlayPalette::*field;
        Rgba dark;
        Rgba light;
    };
    using P = OverlayPalette;
    const std::vector<Case> cases = {
        {"foreground", &P::foreground, {255, 255, 255, 0.92}, {0x1D, 0x1D, 0x1F, 1}},
        {"secondaryForeground", &P::secondaryForeground, {235, 235, 245, 0.6}, {60, 60, 67, 0.6}},
        {"wave", &P::wave, {0x6A, 0x97, 0xFF, 1}, {0x21, 0x5F, 0xFF, 1}},
        {"accent", &P::accent, {0x2F, 0x6B, 0xFF, 1}, {0x21, 0x5F, 0xFF, 1}},
        {"accentHover", &P::accentHover, {0x4A, 0x80, 0xFF, 1}, {0x1A, 0x4C, 0xCC, 1}},
        {"stop", &P::stop, {0xFF, 0x45, 0x3A, 1}, {0xD9, 0x2D, 0x20, 1}},
        {"stopHover", &P::stopHover, {0xFF, 0x62, 0x59, 1}, {0xB4, 0x23, 0x18, 1}},
        {"go", &P::go, {0x2E, 0xA0, 0x4B, 1}, {0x03, 0x98, 0x55, 1}},
        {"goHover", &P::goHover, {0x38, 0xB3, 0x56, 1}, {0x02, 0x7A, 0x48, 1}},
        {"pausedDot", &P::pausedDot, {0xFF, 0xB3, 0x40, 1}, {0xF7, 0x90, 0x09, 1}},
        {"iconFill", &P::iconFill, {255, 255, 255, 0.12}, {0, 0, 0, 0.06}},
        {"iconFillHover", &P::iconFillHover, {255, 255, 255, 0.19}, {0, 0, 0, 0.11}},
        {"iconFillPressed", &P::iconFillPressed, {255, 255, 255, 0.26}, {0, 0, 0, 0.16}},
        {"fallbackSurfaceTint", &P::fallbackSurfaceTint, {42, 42, 44, 0.74}, {246, 246, 246, 0.74}},
        {"fallbackHover", &P::fallbackHover, {255, 255, 255, 0.08}, {0, 0, 0, 0.05}},
        {"surfaceEdge", &P::surfaceEdge, {0, 0, 0, 0.6}, {0, 0, 0, 0.1}},
        {"surfaceInnerEdge", &P::surfaceInnerEdge, {255, 255, 255, 0.1}, {255, 255, 255, 0.55}},
        {"shadow", &P::shadow, {0, 0, 0, 0.36}, {30, 41, 59, 0.1}},
        {"closeBadgeFill", &P::closeBadgeFill, {74, 74, 78, 0.96}, {255, 255, 255, 0.96}},
        {"closeBadgeGlyph", &P::closeBadgeGlyph, {255, 255, 255, 0.85}, {60, 60, 67, 0.85}},
        {"closeBadgeEdge", &P::closeBadgeEdge, {0, 0, 0, 0.6}, {0, 0, 0, 0.14}},
        {"closeBadgeShadow", &P::closeBadgeShadow, {0, 0, 0, 0.4}, {0, 0, 0, 0.14}},
    };
    ASSERT_EQ(cases.size(), 22u);
    const auto fields = OverlayPalette::fields();
    // Both sizes are asserted, not just expected, because the loop below uses one index for both
    // lists. A new palette field needs a row here and a new count in both places.
    ASSERT_EQ(fields.size(), 22u);
    for (size_t i = 0; i < fields.size(); ++i) {  // the same fields, in the same order, by the same names
        EXPECT_STREQ(fields[i].first, cases[i].name);
        // Comparing the member pointers catches a name paired with the wrong field even where two
        // fields hold the same colour.
        EXPECT_EQ(fields[i].second, cases[i].field);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The braces end this trace before the light check starts, so a failure names just one
            // scheme.
            SCOPED_TRACE("dark");
            expectColor(dark.*(c.field), c.dark);
        }
        {
            SCOPED_TRACE("light");
            expectColor(light.*(c.field), c.light);
        }
    }
}

TEST(OverlayPalette, DerivedStyles) {
    for (ColorScheme scheme : {ColorScheme::dark, ColorScheme::light}) {
        const OverlayPalette p(scheme);
        EXPECT_EQ(p.text(), p.foreground);
        EXPECT_EQ(p.secondaryText(), p.secondaryForeground);
        // The opacity never changes the fill: the fallback colour is the result.
        for (double opacity : {0.0, 0.3, 1.0}) EXPECT_EQ(p.neutralFill(opacity, p.iconFill), p.iconFill);
    }
}

TEST(OverlayStyle, NoGlassOnThisPlatform) {
    EXPECT_FALSE(OverlayStyle::usesLiquidGlass);
    EXPECT_EQ(OverlayStyle::rootCoordinateSpace, "overlayRoot");
}

TEST(MixColors, PartWayWithOpacity) {
    const QColor a(0, 0, 0, 0), b(200, 100, 50, 255);
    EXPECT_EQ(mixColors(a, b, 0), a);
    EXPECT_EQ(mixColors(a, b, 1), b);
    // The channels are mixed without weighting by alpha: red goes half-way from 0 to 200 and gives
    // 100, although the first colour is fully transparent. Mixing premultiplied values would have
    // kept red at 200.
    const QColor half = mixColors(a, b, 0.5);
    EXPECT_EQ(half.red(), 100);
    EXPECT_EQ(half.green(), 50);
    EXPECT_EQ(half.blue(), 25);
    EXPECT_NEAR(half.alphaF(), 0.5, 1e-3);
    // Springs pass their target, so the share can leave 0 to 1. Unclamped, 1.4 would ask for a red
    // of 280, beyond the channel's 255.
    EXPECT_EQ(mixColors(a, b, 1.4), b);  // an overshooting animation stays within the two colours
    EXPECT_EQ(mixColors(a, b, -0.2), a);
}
