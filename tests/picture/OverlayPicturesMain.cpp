// pill-overlay-pictures OUTDIR [--scheme dark|light] [--reduce-motion]
//
// Renders the overlay's states to PNG files in OUTDIR (created if missing), one file per state, named after
// it, with transparency kept. Time is a manual clock stepped frame by frame and the wave's random numbers
// are seeded, so the same build always draws the same pictures. Without --scheme or --reduce-motion the
// desktop's settings (or their environment overrides) are used. Runs headless: the offscreen platform is
// chosen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Overlay/DesktopSettings.h"
#include "Overlay/LiveWaveView.h"
#include "Overlay/MarletMark.h"
#include "Overlay/NuboLogoMark.h"
#include "Overlay/NoteReadyCheck.h"
#include "Overlay/OverlayFonts.h"
#include "Overlay/OverlayGlyphs.h"
#include "Overlay/OverlayPalette.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/SpokeSpinner.h"
#include "Overlay/ToolkitApplication.h"
#include "Overlay/DragHandle.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/WidgetControls.h"
#include "Platform/UserDefaults.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "Platform/Clock.h"
#include "PanelPictures.h"

using namespace pill;

namespace {

// Feeds the wave its random numbers. A distribution is built for each call, so engine_ is the only
// state, and the seed together with the order of calls fixes the values. integer() includes both
// bounds, while real() leaves out `hi`. How the standard distributions map the engine's output is
// up to the library, so another one may draw differently from the same seed.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(uint64_t seed) : engine_(seed) {}
    int integer(int lo, int hi) override { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
    double real(double lo, double hi) override { return std::uniform_real_distribution<double>(lo, hi)(engine_); }

private:
    std::mt19937_64 engine_;
};

struct Options {
    QString outDir;
    std::optional<ColorScheme> scheme;
    bool reduceMotion = false;
};

int usage() {
    std::fprintf(stderr, "usage: pill-overlay-pictures OUTDIR [--scheme dark|light] [--reduce-motion]\n");
    return 2;
}

// A transparent top-level window that holds one indicator, so that it is shown as on screen.
class Stage {
public:
    Stage() {
        host_.setAttribute(Qt::WA_TranslucentBackground);
        host_.setWindowFlags(Qt::FramelessWindowHint);
    }
    QWidget* host() { return &host_; }
    // The content must already be a child of host_, so that showing the window shows it too. The
    // host takes the content's size as it is now and does not follow later changes; the picture is
    // grabbed from the content itself.
    void show(QWidget* content) {
        content->move(0, 0);
        host_.resize(content->size());
        host_.show();
    }

private:
    QWidget host_;
};

// Draws the pictures with one shared clock, ticker and layout store. A widget gets a fresh Stage,
// is shown, has time stepped by run() and is then grabbed by save(); the two sheets are painted
// straight into images. Clock and store carry over from one picture to the next, so code that
// depends on the orientation sets it first.
class Renderer {
public:
    Renderer(const Options& o, ColorScheme scheme)
        : options_(o), scheme_(scheme), ticker_(clock_, OverlayTicker::Drive::manual) {}

    // Steps the manual clock frame by frame for `seconds`, as the display would.
    void run(double seconds) {
        // Each frame moves the clock on by 16, so run(1.0) makes 60 frames and 960 in all, and
        // run(0.25) makes 15 frames. A fraction of a frame is dropped. Nothing sleeps, so ten
        // seconds of animation need no real waiting.
        const int frames = static_cast<int>(seconds * 60);
        for (int i = 0; i < frames; ++i) {
            clock_.advance(16);
            ticker_.pump();
        }
        // Events queued during the steps, such as repaints and layout requests, are handled once
        // here, before the caller grabs the widget.
        QApplication::processEvents();
    }

    bool save(QWidget* widget, const char* name) {
        return saveImage(widget->grab().toImage(), name);
    }

    bool saveImage(const QImage& image, const char* name) {
        const QString path = QDir(options_.outDir).filePath(QString(name) + ".png");
        if (!image.save(path)) {
            std::fprintf(stderr, "pill-overlay-pictures: cannot write %s\n", qPrintable(path));
            return false;
        }
        std::printf("%s\n", qPrintable(path));
        return true;
    }

    bool wave(bool paused, double width, const char* name) {
        Stage stage;
        // Declared after the stage, so it is destroyed first and takes itself off the host. In the
        // other order the host would delete a child that lives on the stack. spinner() and check()
        // depend on the same order.
        LiveWaveView wave(ticker_, width, stage.host(), std::make_unique<SeededRandom>(15));
        wave.setColorScheme(scheme_);
        wave.setReduceMotion(options_.reduceMotion);
        stage.show(&wave);
        // Both variants start from seed 15 and take the same 60 frames first; the paused one then
        // gets 30 more in which to settle.
        run(1.0);
        if (paused) {
            wave.setPaused(true);
            run(0.5);
        }
        return save(&wave, name);
    }

    bool spinner() {
        Stage stage;
        SpokeSpinner spinner(ticker_, stage.host());
        spinner.setColor(OverlayPalette(scheme_).secondaryText());
        spinner.setReduceMotion(options_.reduceMotion);
        stage.show(&spinner);
        run(0.25);
        return save(&spinner, "spinner");
    }

    bool check() {
        Stage stage;
        NoteReadyCheck check(ticker_, OverlayPalette(scheme_).wave, stage.host());
        check.setReduceMotion(options_.reduceMotion);
        stage.show(&check);
        run(0.5);
        return save(&check, "check");
    }

    // Every palette colour in both columns: its name, the colour alone on transparency, and the colour
    // over a plain backdrop of its scheme (so translucent colours can be judged).
    bool paletteSheet() {
        const auto fields = OverlayPalette::fields();
        // A column is 150 + 2 * 36 + 24 = 246 wide, so the sheet is 492. The height has one row
        // more than there are fields, for the heading: 20 fields would give 21 * 24 = 504.
        const int rowH = 24, nameW = 150, swatchW = 36, colW = nameW + 2 * swatchW + 24;
        QImage sheet(2 * colW, rowH * static_cast<int>(fields.size() + 1), QImage::Format_ARGB32_Premultiplied);
        sheet.fill(Qt::transparent);
        QPainter p(&sheet);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        for (int column = 0; column < 2; ++column) {
            const ColorScheme scheme = column == 0 ? ColorScheme::light : ColorScheme::dark;
            const OverlayPalette palette(scheme);
            const QColor backdrop = scheme == ColorScheme::dark ? QColor(30, 30, 32) : QColor(255, 255, 255);
            const int x0 = column * colW;
            p.fillRect(QRect(x0, 0, colW, sheet.height()), backdrop);
            p.setPen(palette.foreground);
            p.setFont(OverlayFonts::font(13, QFont::DemiBold));
            p.drawText(QRect(x0 + 8, 0, colW - 8, rowH), Qt::AlignVCenter, column == 0 ? "light" : "dark");
            p.setFont(OverlayFonts::font(11));
            for (size_t i = 0; i < fields.size(); ++i) {
                // Each entry pairs a name with a pointer to member, so a colour added to fields()
                // gets its row here by itself.
                const auto& [name, field] = fields[i];
                const QColor color = palette.*field;
                const int y = rowH * static_cast<int>(i + 1);
                p.setPen(palette.secondaryForeground);
                p.drawText(QRect(x0 + 8, y, nameW, rowH), Qt::AlignVCenter, name);
                // The colour alone: the backdrop cleared under this swatch.
                p.setCompositionMode(QPainter::CompositionMode_Source);
                // Source mode overwrites the pixels, alpha included: a colour with alpha 128
                // leaves alpha 128 in the file, where blending would mix it into the opaque
                // backdrop.
                p.fillRect(QRect(x0 + nameW, y + 3, swatchW - 4, rowH - 6), color);
                // Blending comes back for the second swatch, which shows the same colour over the
                // backdrop, and for the text of the next row.
                p.setCompositionMode(QPainter::CompositionMode_SourceOver);
                p.fillRect(QRect(x0 + nameW + swatchW, y + 3, swatchW - 4, rowH - 6), color);
            }
        }
        p.end();
        return saveImage(sheet, "palette");
    }

    // Every glyph at the sizes the controls use, and both logo marks.
    bool glyphSheet() {
        const OverlayPalette palette(scheme_);
        const std::pair<Glyph, double> glyphs[] = {
            {Glyph::xmark, 8}, {Glyph::ellipsis, 13}, {Glyph::pause, 11}, {Glyph::play, 11},
            {Glyph::stop, 11}, {Glyph::rectangle, 13}, {Glyph::rectanglePortrait, 13},
            {Glyph::checkmark, 14}, {Glyph::exclamationCircle, 15}};
        const int cell = 32;
        // Eleven cells, for nine glyphs and two marks, make 352 by 32. A glyph added to the list
        // needs another cell here, or the last mark falls outside the sheet.
        QImage sheet(cell * 11, cell, QImage::Format_ARGB32_Premultiplied);
        sheet.fill(Qt::transparent);
        QPainter p(&sheet);
        int x = 0;
        for (const auto& [glyph, size] : glyphs) {
            const QColor color = glyph == Glyph::exclamationCircle ? palette.stop : palette.text();
            drawGlyph(p, glyph, size, QPointF(x + cell / 2.0, cell / 2.0), color,
                      glyph == Glyph::xmark ? GlyphWeight::bold : GlyphWeight::semibold);
            x += cell;
        }
        drawLogomark(p, QRectF(x + 8, 8.5, MarletMark::frameWidth, MarletMark::frameHeight), palette.text());
        x += cell;
        NuboLogoMark nubo(scheme_);
        // The mark is centred by moving the painter, since render() gets a zero offset.
        // DrawChildren alone leaves out the window background, so the cell stays transparent
        // around the mark.
        p.translate(x + (cell - nubo.width()) / 2.0, (cell - nubo.height()) / 2.0);
        nubo.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
        p.end();
        return saveImage(sheet, "glyphs");
    }

    // The views built with this share one ticker and one store, so run() drives their animation
    // and a change made through store_ can reach them.
    OverlayWidgetEnvironment environment() {
        return OverlayWidgetEnvironment{ticker_, store_, screens_, scheme_, options_.reduceMotion};
    }

    // Shows a screen, lets it settle for `seconds`, hovers it if asked, and writes it.
    bool screen(std::unique_ptr<OverlayWidget> owned, const char* name, double seconds, bool hovered,
                const std::function<void(OverlayWidget&)>& before = {}, double after = 0.5) {
        Stage stage;
        OverlayWidget* widget = owned.release();  // the stage owns it from here
        widget->setParent(stage.host());
        stage.show(widget);
        run(seconds);
        // The action comes after the settling and ahead of the hover, so a hovered picture shows
        // the action's result. `after` counts only when there is an action.
        if (before) {
            before(*widget);
            run(after);
        }
        if (hovered) {
            widget->setHovered(true);
            run(0.6);
        }
        return save(widget, name);
    }

    bool screens() {
        const PromptActions prompt;
        // After the first picture that cannot be written, `ok &&` skips the rest; files already
        // written stay. A full run writes 31: 14 for each hover state and three moments of motion.
        bool ok = true;
        for (bool hovered : {false, true}) {
            const std::string suffix = hovered ? "-hovered" : "";
            auto name = [&](const char* base) { return std::string(base) + suffix; };
            ok = ok && screen(std::make_unique<PromptOverlayView>(environment(), QString("Zoom"), prompt),
                              name("prompt-counting").c_str(), 10, hovered);
            ok = ok && screen(std::make_unique<PromptOverlayView>(environment(), QString("Zoom"), prompt),
                              name("prompt-starting").c_str(), 10, hovered, [](OverlayWidget& w) {
                                  static_cast<PromptOverlayView&>(w).startButton()->click();
                              });
            ok = ok && screen(std::make_unique<PromptOverlayView>(
                                  environment(), QString("Microsoft Teams (work account, second window)"), prompt),
                              name("prompt-long-name").c_str(), 3, hovered);
            ok = ok && screen(std::make_unique<PromptOverlayView>(environment(), std::nullopt, prompt),
                              name("prompt-no-name").c_str(), 3, hovered);
            for (bool vertical : {false, true}) {
                // Set before the view is built: the view is passed no orientation of its own, only
                // store_ in its environment.
                store_.updateOrientation(vertical ? OverlayOrientation::vertical : OverlayOrientation::horizontal);
                for (bool paused : {false, true}) {
                    const std::string n = std::string("recording-") + (vertical ? "vertical" : "horizontal") +
                                          (paused ? "-paused" : "-running") + suffix;
                    // Each view gets a fresh source with seed 15, so these pictures differ by
                    // orientation, pause and hover and not by the numbers drawn.
                    ok = ok && screen(std::make_unique<RecordingOverlayView>(environment(), paused, RecordingActions{},
                                                                             nullptr, std::make_unique<SeededRandom>(15)),
                                      n.c_str(), 1, hovered);
                }
            }
            // The loop above leaves the store vertical; the remaining screens and the next hover
            // pass start from horizontal again.
            store_.updateOrientation(OverlayOrientation::horizontal);
            ok = ok && screen(std::make_unique<ProcessingOverlayView>(environment(), StatusActions{}),
                              name("processing").c_str(), 0.25, hovered);
            ok = ok && screen(std::make_unique<ProcessedOverlayView>(environment(), QString("abc"), StatusActions{}),
                              name("processed").c_str(), 4, hovered);
            ok = ok && screen(std::make_unique<ProcessedOverlayView>(environment(), std::nullopt, StatusActions{}),
                              name("processed-no-id").c_str(), 4, hovered);
            ok = ok && screen(std::make_unique<ErrorOverlayView>(environment(), std::nullopt, StatusActions{}),
                              name("error-no-message").c_str(), 4, hovered);
            ok = ok && screen(std::make_unique<ErrorOverlayView>(environment(), QString("Upload failed"), StatusActions{}),
                              name("error-short").c_str(), 4, hovered);
            ok = ok && screen(std::make_unique<ErrorOverlayView>(
                                  environment(),
                                  QString("The recording could not be uploaded because the connection was lost"),
                                  StatusActions{}),
                              name("error-long").c_str(), 4, hovered);
        }
        // Moments of motion: the orientation switch a tenth of a second in (the capsule between its two
        // shapes, the row leaving and the column coming in), the pause glyph turning into the resume glyph,
        // and Start held down.
        store_.updateOrientation(OverlayOrientation::horizontal);
        // The switch goes through the store, not through a call on the view. With `after` at 0.1,
        // six frames pass before the grab.
        ok = ok && screen(std::make_unique<RecordingOverlayView>(environment(), false, RecordingActions{}, nullptr,
                                                                 std::make_unique<SeededRandom>(15)),
                          "recording-switching", 1, false, [this](OverlayWidget&) { store_.toggleOrientation(); },
                          0.1);
        // The toggle above turns the store to vertical, so it is put back for the pictures that
        // follow.
        store_.updateOrientation(OverlayOrientation::horizontal);
        // An `after` of 0.05 gives three frames after setPaused(), early enough to catch the
        // change under way.
        ok = ok && screen(std::make_unique<RecordingOverlayView>(environment(), false, RecordingActions{}, nullptr,
                                                                 std::make_unique<SeededRandom>(15)),
                          "recording-pausing", 1, false,
                          [](OverlayWidget& w) { static_cast<RecordingOverlayView&>(w).setPaused(true); }, 0.05);
        ok = ok && screen(std::make_unique<PromptOverlayView>(environment(), QString("Zoom"), PromptActions{}),
                          "prompt-start-pressed", 10, false, [](OverlayWidget& w) {
                              WidgetButton* start = static_cast<PromptOverlayView&>(w).startButton();
                              const QPointF at = start->rect().center();
                              // A press without a release keeps the button held while the 30
                              // frames of the default `after` pass. sendEvent() delivers before it
                              // returns and does not take the event over, so the event may live on
                              // the stack.
                              QMouseEvent press(QEvent::MouseButtonPress, at, start->mapToGlobal(at), Qt::LeftButton,
                                                Qt::LeftButton, Qt::NoModifier);
                              QApplication::sendEvent(start, &press);
                          });
        return ok;
    }

private:
    const Options& options_;
    ColorScheme scheme_;
    // Order matters from here on: store_ is built on defaults_ and ticker_ on clock_, and members
    // are initialised as declared and destroyed in reverse.
    InMemoryUserDefaults defaults_;
    OverlayLayoutPreferencesStore store_{defaults_};
    std::shared_ptr<OverlayScreens> screens_ = OverlayScreens::desktop();
    ManualClock clock_;
    OverlayTicker ticker_;
};

}  // namespace

int main(int argc, char** argv) {
    // Qt reads the variable when the application object is made, so it has to be set before that.
    // An empty value counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--scheme" && i + 1 < args.size()) {
            auto scheme = colorSchemeOverride(args[++i].c_str());
            if (!scheme) return usage();
            options.scheme = scheme;
        } else if (args[i] == "--reduce-motion") {
            options.reduceMotion = true;
        } else if (!args[i].empty() && args[i][0] != '-' && options.outDir.isEmpty()) {
            options.outDir = QString::fromStdString(args[i]);
        } else {
            // Reached by an unknown option, --scheme without a value, an empty argument or a
            // second directory.
            return usage();
        }
    }
    if (options.outDir.isEmpty()) return usage();

    // The toolkit as the helper makes it, so that the pictures show what the helper draws.
    const std::unique_ptr<QApplication> app = makeToolkitApplication(argc, argv);
    const bool reduceFlag = options.reduceMotion;
    DesktopSettings desktop(sessionBusAddress(), 300);
    const ColorScheme scheme = options.scheme.value_or(desktop.appearance().colorScheme);
    // The flag can only add reduced motion; without it the desktop's setting stands. This is
    // settled before the Renderer is made, which keeps a reference to the options.
    options.reduceMotion = reduceFlag || desktop.appearance().reduceMotion;
    if (!QDir().mkpath(options.outDir)) {
        std::fprintf(stderr, "pill-overlay-pictures: cannot create %s\n", qPrintable(options.outDir));
        return 1;
    }

    Renderer r(options, scheme);
    // The chain stops at the first failure, and the exit status is then 1; usage errors give 2.
    const bool ok = r.wave(false, 66, "wave-running") && r.wave(true, 66, "wave-paused") &&
                    r.wave(false, 36, "wave-running-vertical") && r.spinner() && r.check() &&
                    r.paletteSheet() && r.glyphSheet() && r.screens() &&
                    renderPanelPictures(options.outDir, scheme, options.reduceMotion);
    return ok ? 0 : 1;
}
