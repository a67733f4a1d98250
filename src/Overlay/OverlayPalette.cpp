#include "Overlay/OverlayPalette.h"

#include "Overlay/OverlayColor.h"

namespace pill {

namespace {

QColor white(double a) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(a)); }
QColor black(double a) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(a)); }
QColor srgb(int r, int g, int b, double a) {
    QColor c(r, g, b);
    c.setAlphaF(static_cast<float>(a));
    return c;
}
QColor hex(const char* text) { return colorFromHex(text); }

}  // namespace

OverlayPalette::OverlayPalette(ColorScheme scheme) {
    if (scheme == ColorScheme::dark) {
        foreground = white(0.92);
        secondaryForeground = srgb(235, 235, 245, 0.6);
        wave = hex("#6A97FF");
        accent = hex("#2F6BFF");
        accentHover = hex("#4A80FF");
        stop = hex("#FF453A");
        stopHover = hex("#FF6259");
        go = hex("#2EA04B");
        goHover = hex("#38B356");
        pausedDot = hex("#FFB340");
        iconFill = white(0.12);
        iconFillHover = white(0.19);
        iconFillPressed = white(0.26);
        fallbackSurfaceTint = srgb(42, 42, 44, 0.74);
        fallbackHover = white(0.08);
        surfaceEdge = black(0.6);
        surfaceInnerEdge = white(0.1);
        shadow = black(0.36);
        closeBadgeFill = srgb(74, 74, 78, 0.96);
        closeBadgeGlyph = white(0.85);
        closeBadgeEdge = black(0.6);
        closeBadgeShadow = black(0.4);
    } else {
        foreground = hex("#1D1D1F");
        secondaryForeground = srgb(60, 60, 67, 0.6);
        wave = hex("#215FFF");
        accent = hex("#215FFF");
        accentHover = hex("#1A4CCC");
        stop = hex("#D92D20");
        stopHover = hex("#B42318");
        go = hex("#039855");
        goHover = hex("#027A48");
        pausedDot = hex("#F79009");
        iconFill = black(0.06);
        iconFillHover = black(0.11);
        iconFillPressed = black(0.16);
        fallbackSurfaceTint = srgb(246, 246, 246, 0.74);
        fallbackHover = black(0.05);
        surfaceEdge = black(0.1);
        surfaceInnerEdge = white(0.55);
        shadow = srgb(30, 41, 59, 0.1);
        closeBadgeFill = white(0.96);
        closeBadgeGlyph = srgb(60, 60, 67, 0.85);
        closeBadgeEdge = black(0.14);
        closeBadgeShadow = black(0.14);
    }
}

QColor OverlayPalette::neutralFill(double, const QColor& fallback) const { return fallback; }

}  // namespace pill
