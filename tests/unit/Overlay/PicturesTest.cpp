// Runs the picture tool as a user would and checks pixels of what it drew. The PNGs stay in the build tree
// (overlay-pictures/<variant>/) for people to look at.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QProcess>

#include <string>
#include <vector>

#include "Overlay/OverlayPalette.h"
#include "Overlay/WidgetGeometry.h"
#include "OverlayTestSupport.h"

using namespace pill;

namespace {

QString variantDir(const char* variant) { return QString(PILL_OVERLAY_PICTURES_DIR) + "/" + variant; }

// Renders one variant (once per test program) and returns its folder.
QString rendered(const char* variant, const QStringList& flags) {
    static std::map<std::string, bool> done;
    const QString dir = variantDir(variant);
    if (!done[variant]) {
        QDir(dir).removeRecursively();
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("PILL_OVERLAY_COLOR_SCHEME");
        env.remove("PILL_OVERLAY_REDUCE_MOTION");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // the flags decide, not a desktop
        tool.setProcessEnvironment(env);
        tool.start(PILL_OVERLAY_PICTURES_TOOL, QStringList{dir} + flags);
        EXPECT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
        done[variant] = true;
    }
    return dir;
}

QImage load(const QString& dir, const char* name) {
    QImage image(dir + "/" + name + ".png");
    EXPECT_FALSE(image.isNull()) << (dir + "/" + name).toStdString();
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool sameRgb(QRgb p, const QColor& c, int tolerance = 2) {
    return std::abs(qRed(p) - c.red()) <= tolerance && std::abs(qGreen(p) - c.green()) <= tolerance &&
           std::abs(qBlue(p) - c.blue()) <= tolerance;
}

struct Variant {
    const char* name;
    QStringList flags;
    ColorScheme scheme;
};

const std::vector<Variant>& variants() {
    static const std::vector<Variant> v = {
        {"light", {"--scheme", "light"}, ColorScheme::light},
        {"dark", {"--scheme", "dark"}, ColorScheme::dark},
        {"light-reduced-motion", {"--scheme", "light", "--reduce-motion"}, ColorScheme::light},
    };
    return v;
}

class PicturesTest : public ::testing::Test {
protected:
    void SetUp() override { pill::test::overlayApplication(); }
};

}  // namespace

TEST_F(PicturesTest, ToolWritesOneFilePerState) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QString dir = rendered(v.name, v.flags);
        for (const char* name : {"wave-running", "wave-paused", "wave-running-vertical", "spinner", "check",
                                 "palette", "glyphs"}) {
            SCOPED_TRACE(name);
            const QImage image = load(dir, name);
            EXPECT_TRUE(image.hasAlphaChannel());
        }
        EXPECT_EQ(load(dir, "wave-running").size(), QSize(66, 26));
        EXPECT_EQ(load(dir, "wave-running-vertical").size(), QSize(36, 26));
        EXPECT_EQ(load(dir, "spinner").size(), QSize(22, 22));
        EXPECT_EQ(load(dir, "check").size(), QSize(18, 18));
    }
}

TEST_F(PicturesTest, ToolRejectsBadArguments) {
    for (const QStringList& args : {QStringList{}, QStringList{"/tmp/x", "--scheme", "blue"},
                                    QStringList{"/tmp/x", "--what"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess tool;
        tool.start(PILL_OVERLAY_PICTURES_TOOL, args);
        ASSERT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitCode(), 2);
        EXPECT_TRUE(tool.readAllStandardError().contains("usage"));
    }
}

TEST_F(PicturesTest, RunningWaveInTheSchemesWaveColourFadedAtBothEnds) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QImage wave = load(rendered(v.name, v.flags), "wave-running");
        const QColor want = OverlayPalette(v.scheme).wave;
        int solid = 0;
        for (int x = 9; x < 57; ++x) {  // where the mask is fully opaque
            for (int y = 0; y < 26; ++y) {
                const QRgb p = wave.pixel(x, y);
                if (qAlpha(p) == 255) {
                    ++solid;
                    EXPECT_TRUE(sameRgb(p, want)) << x << "," << y;
                }
            }
        }
        EXPECT_GT(solid, 100);
        // Bars are 4 to 24 points high, centred: the top and bottom rows stay clear.
        for (int x = 0; x < 66; ++x) {
            EXPECT_EQ(qAlpha(wave.pixel(x, 0)), 0);
            EXPECT_EQ(qAlpha(wave.pixel(x, 25)), 0);
        }
        // The mask clears both ends.
        for (int y = 0; y < 26; ++y) {
            EXPECT_LE(qAlpha(wave.pixel(0, y)), 20) << y;
            EXPECT_LE(qAlpha(wave.pixel(65, y)), 20) << y;
        }
    }
}

TEST_F(PicturesTest, PausedBarsAreFourPointsHighInPausedDot) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QImage wave = load(rendered(v.name, v.flags), "wave-paused");
        const QColor want = OverlayPalette(v.scheme).pausedDot;
        int fullBars = 0;
        for (int x = 0; x < 66; ++x) {
            for (int y = 0; y < 26; ++y) {
                if (y < 11 || y > 14) {
                    EXPECT_EQ(qAlpha(wave.pixel(x, y)), 0) << x << "," << y;
                }
            }
            // The middle column of a bar in the opaque part: solid in its two middle rows, its round ends
            // reaching into rows 11 and 14.
            const bool full = x >= 9 && x < 57 && qAlpha(wave.pixel(x, 12)) == 255 &&
                              qAlpha(wave.pixel(x, 13)) == 255 && qAlpha(wave.pixel(x, 11)) > 0 &&
                              qAlpha(wave.pixel(x, 14)) > 0;
            if (full) {
                ++fullBars;
                for (int y = 12; y <= 13; ++y) EXPECT_TRUE(sameRgb(wave.pixel(x, y), want)) << x << "," << y;
            }
        }
        EXPECT_GE(fullBars, 7);  // a bar every 6 points across the opaque middle
        // The ends fade: the outermost bars are fainter than the middle ones.
        int edgeAlpha = 0;
        for (int x = 0; x < 4; ++x) edgeAlpha = std::max(edgeAlpha, qAlpha(wave.pixel(x, 12)));
        EXPECT_LT(edgeAlpha, 160);
    }
}

TEST_F(PicturesTest, SpinnerStandsWithItsFaintestSpokeAtTheTopWhenMotionIsReduced) {
    const QImage spinner = load(rendered("light-reduced-motion", variants()[2].flags), "spinner");
    const int top = qAlpha(spinner.pixel(11, 4));     // spoke 0, pointing up
    const int beside = qAlpha(spinner.pixel(8, 5));   // spoke 11, one place counter-clockwise
    EXPECT_GT(top, 0);
    EXPECT_GT(beside, 2 * top);
    EXPECT_EQ(qAlpha(spinner.pixel(11, 11)), 0);      // the hub is empty
    EXPECT_EQ(qAlpha(spinner.pixel(0, 0)), 0);
}

TEST_F(PicturesTest, CheckIsDrawnInTheWaveColour) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QImage check = load(rendered(v.name, v.flags), "check");
        int solid = 0;
        for (int x = 0; x < 18; ++x) {
            for (int y = 0; y < 18; ++y) {
                const QRgb p = check.pixel(x, y);
                if (qAlpha(p) == 255) {
                    ++solid;
                    EXPECT_TRUE(sameRgb(p, OverlayPalette(v.scheme).wave));
                }
            }
        }
        EXPECT_GE(solid, 6);
        EXPECT_EQ(qAlpha(check.pixel(0, 0)), 0);
    }
}

TEST_F(PicturesTest, PaletteSheetShowsBothColumns) {
    const QImage sheet = load(rendered("light", variants()[0].flags), "palette");
    const int rowH = 24, nameW = 150, colW = nameW + 2 * 36 + 24;
    for (int column = 0; column < 2; ++column) {
        const OverlayPalette palette(column == 0 ? ColorScheme::light : ColorScheme::dark);
        const auto fields = OverlayPalette::fields();
        ASSERT_EQ(fields.size(), 22u);
        for (size_t i = 0; i < fields.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "column " << column << " " << fields[i].first);
            const QColor want = palette.*(fields[i].second);
            const QRgb p = sheet.pixel(column * colW + nameW + 10, rowH * static_cast<int>(i + 1) + 12);
            EXPECT_NEAR(qAlpha(p), want.alpha(), 1);
            if (want.alpha() >= 128) {
                EXPECT_TRUE(sameRgb(p, want));
            }
        }
    }
}

namespace {

const char* const kScreens[] = {
    "prompt-counting", "prompt-starting", "prompt-long-name", "prompt-no-name",
    "recording-horizontal-running", "recording-horizontal-paused", "recording-vertical-running",
    "recording-vertical-paused", "processing", "processed", "processed-no-id", "error-no-message",
    "error-short", "error-long"};

// The capsule's top edge in every screen picture, and its left edge: the room the widget keeps around the
// capsule for its shadow, side item and badge.
constexpr int kTop = 26;

int capsuleLeft(const std::string& screen) {
    namespace G = pill::WidgetGeometry;
    G::ChromeMargins m = G::chromeMargins(false, WidgetSidePlacement::trailing, {});
    if (screen.rfind("prompt", 0) == 0) m = G::chromeMargins(true, WidgetSidePlacement::trailing, {32, 32});
    if (screen.rfind("recording-horizontal", 0) == 0) {
        m = G::chromeMargins(true, WidgetSidePlacement::trailing, {36, 48});
    }
    if (screen.rfind("recording-vertical", 0) == 0) m = G::chromeMargins(true, WidgetSidePlacement::bottom, {48, 36});
    return static_cast<int>(std::ceil(m.horizontal));
}

}  // namespace

TEST_F(PicturesTest, EveryScreenHoveredAndNotIsWrittenClearOutsideTheCapsule) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QString dir = rendered(v.name, v.flags);
        for (const char* screen : kScreens) {
            for (const std::string& name : {std::string(screen), std::string(screen) + "-hovered"}) {
                SCOPED_TRACE(name);
                const QImage image = load(dir, name.c_str());
                ASSERT_FALSE(image.isNull());
                // Nothing reaches the picture's edges: no shadow is cut by the widget.
                int edge = 0;
                for (int x = 0; x < image.width(); ++x) {
                    edge = std::max({edge, qAlpha(image.pixel(x, 0)), qAlpha(image.pixel(x, image.height() - 1))});
                }
                for (int y = 0; y < image.height(); ++y) {
                    edge = std::max({edge, qAlpha(image.pixel(0, y)), qAlpha(image.pixel(image.width() - 1, y))});
                }
                EXPECT_EQ(edge, 0);
            }
        }
        // A row is 48 high with room above for the badge and below for the shadow; a column is 48 wide with
        // room on either side for its side button's shadow.
        EXPECT_EQ(load(dir, "processing").height(), kTop + 48 + 26);
        EXPECT_EQ(load(dir, "recording-vertical-running").width(), 48 + 2 * 26);
    }
}

TEST_F(PicturesTest, SurfaceIsTheTintInsideItsHairlines) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const OverlayPalette palette(v.scheme);
        const QImage image = load(rendered(v.name, v.flags), "processing");
        // Just inside the top edge, over the empty part of the row: the tint alone.
        const int left = capsuleLeft("processing");
        const QRgb inside = image.pixel(left + 60, kTop + 4);
        EXPECT_TRUE(sameRgb(inside, palette.fallbackSurfaceTint, 3)) << std::hex << inside;
        EXPECT_NEAR(qAlpha(inside), palette.fallbackSurfaceTint.alpha(), 3);
        // On the top edge the hairlines change it.
        EXPECT_NE(image.pixel(left + 60, kTop), inside);
    }
}

TEST_F(PicturesTest, CountdownBarsInAccentAndStop) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const OverlayPalette palette(v.scheme);
        const QString dir = rendered(v.name, v.flags);
        const int barRow = kTop + 48 - 2;
        const int left = capsuleLeft("processed");
        const QRgb processed = load(dir, "processed").pixel(left + 30, barRow);
        EXPECT_TRUE(sameRgb(processed, palette.accent, 3)) << std::hex << processed;
        const QRgb error = load(dir, "error-short").pixel(left + 30, barRow);
        EXPECT_TRUE(sameRgb(error, palette.stop, 3)) << std::hex << error;
        // No bar on the processing screen.
        const QRgb processing = load(dir, "processing").pixel(left + 30, barRow);
        EXPECT_FALSE(sameRgb(processing, palette.accent, 3));
    }
}

TEST_F(PicturesTest, HoveredPicturesShowTheBadgeAndTheSideItem) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QString dir = rendered(v.name, v.flags);
        // The badge's circle, left of its cross and outside the capsule.
        const int promptLeft = capsuleLeft("prompt-counting");
        const QPoint badge(promptLeft - 6 + 10 - 6, kTop - 6 + 10);
        EXPECT_GT(qAlpha(load(dir, "prompt-counting-hovered").pixel(badge)),
                  qAlpha(load(dir, "prompt-counting").pixel(badge)) + 100);
        // The orientation button beside the row: its middle holds a glyph or the side surface.
        const QImage hovered = load(dir, "recording-horizontal-running-hovered");
        const QImage plain = load(dir, "recording-horizontal-running");
        const QPoint side(hovered.width() - capsuleLeft("recording-horizontal") + 6 + 4, kTop + 24);
        EXPECT_GT(qAlpha(hovered.pixel(side)), qAlpha(plain.pixel(side)) + 100);
    }
}

TEST_F(PicturesTest, EachPresentationInsideItsPanelAtThePanelSize) {
    struct Panel {
        const char* name;
        QSize size;
    };
    const Panel panels[] = {{"panel-prompt", {448, 80}},          {"panel-recording-horizontal", {448, 80}},
                            {"panel-recording-vertical", {80, 234}}, {"panel-processing", {448, 80}},
                            {"panel-processed", {448, 80}},        {"panel-error", {448, 80}}};
    for (const auto& v : variants()) {
        for (const Panel& panel : panels) {
            for (const char* suffix : {"", "-hovered"}) {
                const std::string name = std::string(panel.name) + suffix;
                SCOPED_TRACE(std::string(v.name) + "/" + name);
                const QImage image = load(rendered(v.name, v.flags), name.c_str());
                ASSERT_EQ(image.size(), panel.size);
                // The capsule's middle (8 points below the top, centred) is drawn; the panel's bottom corners,
                // outside the widget and its shadow, are clear.
                const int cx = panel.size.width() / 2;
                EXPECT_GT(qAlpha(image.pixel(cx, 8 + 24)), 150);
                EXPECT_EQ(qAlpha(image.pixel(0, panel.size.height() - 1)), 0);
                EXPECT_EQ(qAlpha(image.pixel(panel.size.width() - 1, panel.size.height() - 1)), 0);
            }
        }
    }
}

TEST_F(PicturesTest, SideButtonsShadowIsWhole) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QString dir = rendered(v.name, v.flags);
        // Under the vertical recording's side button (36 high, 8 below the capsule) its shadow still shows
        // 14 points below its shape, and fades from there.
        const QImage vertical = load(dir, "recording-vertical-running-hovered");
        const int x = vertical.width() / 2;
        int capsuleBottom = kTop;
        while (capsuleBottom < vertical.height() && qAlpha(vertical.pixel(x, capsuleBottom)) > 150) ++capsuleBottom;
        const int shapeBottom = capsuleBottom + 8 + 36;
        ASSERT_LT(shapeBottom + 20, vertical.height());
        EXPECT_GT(qAlpha(vertical.pixel(x, shapeBottom + 14)), 0);
        EXPECT_GE(qAlpha(vertical.pixel(x, shapeBottom + 14)), qAlpha(vertical.pixel(x, shapeBottom + 20)));
    }
}

TEST_F(PicturesTest, MidSwitchTheRowsStayInsideTheChangingCapsule) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QImage image = load(rendered(v.name, v.flags), "recording-switching");
        // Along the capsule's middle row and down its middle column: one run of capsule, then only the
        // faint shadow; nothing of the rows drawn beyond the capsule's outline.
        auto runs = [&](bool across) {
            const int n = across ? image.width() : image.height();
            int count = 0;
            bool in = false;
            for (int i = across ? 0 : kTop; i < n; ++i) {
                const QRgb p = across ? image.pixel(i, kTop + 24) : image.pixel(image.width() / 2, i);
                const bool solid = qAlpha(p) > 150;
                if (solid && !in) ++count;
                in = solid;
            }
            return count;
        };
        EXPECT_EQ(runs(true), 1);
        EXPECT_EQ(runs(false), 1);
    }
}

TEST_F(PicturesTest, PressedStartShrinksItsTitleWithItsShape) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const QString dir = rendered(v.name, v.flags);
        // The white of the Start button's title and mark: inside the accent-filled button (found by its fill
        // in the rows above the countdown bar).
        const QColor accent = OverlayPalette(v.scheme).accent;
        auto whiteWidth = [&](const QImage& image) {
            int left = image.width(), right = -1;
            for (int y = kTop + 10; y < kTop + 38; ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (sameRgb(image.pixel(x, y), accent, 3) && qAlpha(image.pixel(x, y)) > 200) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
                }
            }
            int lo = image.width(), hi = -1;
            for (int y = kTop + 8; y < kTop + 40; ++y) {
                for (int x = left; x <= right; ++x) {
                    const QRgb p = image.pixel(x, y);
                    if (qAlpha(p) > 200 && qRed(p) > 225 && qGreen(p) > 225 && qBlue(p) > 225) {
                        lo = std::min(lo, x);
                        hi = std::max(hi, x);
                    }
                }
            }
            return hi - lo;
        };
        const int rest = whiteWidth(load(dir, "prompt-counting"));
        ASSERT_GT(rest, 30);
        const int pressed = whiteWidth(load(dir, "prompt-start-pressed"));
        const bool reduced = QString(v.name).contains("reduced");
        if (reduced) {
            EXPECT_EQ(pressed, rest);
        } else {
            EXPECT_NEAR(pressed, rest * 0.95, 2.5);
        }
    }
}
