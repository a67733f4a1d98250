/*
 * Checks the overlay's drawn marks and its font on three levels: the numbers of a layout helper,
 * the bounding boxes of vector paths, and the pixels and font that Qt produces in the end. The
 * first three tests are plain geometry. The last two call overlayApplication() before they paint
 * or look up a font.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <vector>

#include "Overlay/MarletMark.h"
#include "Overlay/NuboLogoMark.h"
#include "Overlay/OverlayFonts.h"
#include "Overlay/OverlayGlyphs.h"
#include "Overlay/OverlayPalette.h"
#include "OverlayTestSupport.h"

using namespace pill;

TEST(LogoMarks, NuboShift) {
    struct Case {
        double width, height, shift;
    };
    // With m the smaller of width and height * 17/15, the shift is half of m - m / (17/15). At 40
    // x 18 the height limits: m = 18 * 17/15 = 20.4, and (20.4 - 18) / 2 = 1.2. In the other rows
    // the width limits.
    const std::vector<Case> cases = {
        {20, 18, (20 - 20 / (17.0 / 15)) / 2},  // about 1.18
        {40, 18, 1.2},                          // m = 20.4
        {10, 18, (10 - 10 / (17.0 / 15)) / 2},  // about 0.59
        {23, 21, (23 - 23 / (17.0 / 15)) / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_NEAR(nuboLogoShift(c.width, c.height), c.shift, 1e-9);
    }
    EXPECT_NEAR(nuboLogoShift(20, 18), 1.18, 0.01);
    EXPECT_NEAR(nuboLogoShift(10, 18), 0.59, 0.01);
}

TEST(Glyphs, EveryGlyphFitsItsTextSize) {
    const std::vector<Glyph> all = {Glyph::xmark,     Glyph::ellipsis,          Glyph::pause,
                                    Glyph::play,      Glyph::stop,              Glyph::rectangle,
                                    Glyph::rectanglePortrait, Glyph::checkmark, Glyph::exclamationCircle};
    for (Glyph g : all) {
        SCOPED_TRACE(static_cast<int>(g));
        for (double size : {8.0, 14.0, 28.0}) {
            const QRectF r = glyphPath(g, size).boundingRect();
            ASSERT_FALSE(r.isEmpty());
            EXPECT_LE(r.width(), 1.1 * size);
            EXPECT_LE(r.height(), 1.1 * size);
            // Only the longer side has a lower bound, so a thin glyph may pass: at size 8 neither
            // side exceeds 8.8 and the longer one reaches 2.4.
            EXPECT_GE(std::max(r.width(), r.height()), 0.3 * size);
            EXPECT_NEAR(r.center().x(), 0, 0.1 * size);  // centred on the origin
            EXPECT_NEAR(r.center().y(), 0, 0.1 * size);
        }
    }
    const QRectF wide = glyphPath(Glyph::rectangle, 13).boundingRect();
    const QRectF tall = glyphPath(Glyph::rectanglePortrait, 13).boundingRect();
    EXPECT_GT(wide.width(), wide.height());
    EXPECT_GT(tall.height(), tall.width());
}

TEST(Glyphs, LogomarkFillsItsBox) {
    const QRectF r = logomarkPath().boundingRect();
    EXPECT_NEAR(r.left(), 0, 1e-9);
    EXPECT_NEAR(r.top(), 0, 1e-9);
    EXPECT_NEAR(r.width(), logomarkWidth, 1e-9);
    EXPECT_NEAR(r.height(), logomarkHeight, 1e-9);
}

TEST(Glyphs, RenderedInTheirColourOnTransparency) {
    pill::test::overlayApplication();
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QColor stop = OverlayPalette(ColorScheme::light).stop;
    {
        // The inner scope ends the painter before the image is read back.
        QPainter p(&image);
        drawGlyph(p, Glyph::stop, 20, QPointF(16, 16), stop);
    }
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(QColor::fromRgba(argb.pixel(16, 16)), stop);  // the solid middle
    EXPECT_EQ(qAlpha(argb.pixel(1, 1)), 0);                // nothing outside
}

TEST(OverlayFonts, InstalledFamilyIsLoadedByFile) {
    pill::test::overlayApplication();
    // The setup installs Inter; rendering must not depend on the desktop's own fonts.
    EXPECT_TRUE(OverlayFonts::isBundledFamilyLoaded());
    EXPECT_EQ(OverlayFonts::family(), "Inter");
    const QFont f = OverlayFonts::font(14, QFont::DemiBold);
    EXPECT_EQ(f.pixelSize(), 14);
    EXPECT_EQ(f.weight(), QFont::DemiBold);
    // QFont repeats the family that was asked for; QFontInfo names the one actually matched, so
    // this line is what exposes a substituted font.
    EXPECT_EQ(QFontInfo(f).family(), "Inter");
}
