/*
 * Renders the real window controller to PNG files under simulated time. Each combination of
 * presentation and hover builds its own clock, loop, ticker, stores and controller, so nothing
 * carries over from one picture to the next. Time moves only when the local stepping function
 * runs, which lets the panel's animations advance the same way each time before the grab. A
 * QApplication has to exist before the call, since widgets are made and events processed here.
 */
#include "PanelPictures.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include <cstdio>
#include <string>
#include <vector>

#include "Overlay/OverlayActions.h"
#include "Overlay/OverlayContentView.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/OverlayWindowController.h"
#include "Overlay/PanelScreens.h"
#include "Platform/Clock.h"
#include "Platform/MainLoop.h"
#include "Platform/UserDefaults.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "Services/OverlayStateStore.h"
#include "support/QuietOverlay.h"

namespace pill {

namespace {

using test::OneScreen;
using test::QuietActions;

struct PanelState {
    const char* name;
    OverlayPresentation presentation;
    OverlayOrientation orientation;
    // Empty for states that need no prompt data; the store's prompt is then never set.
    std::optional<std::string> appName;
};

}  // namespace

bool renderPanelPictures(const QString& outDir, ColorScheme scheme, bool reduceMotion) {
    const std::vector<PanelState> states = {
        {"prompt", OverlayPresentation::prompt(), OverlayOrientation::horizontal, "Zoom"},
        {"recording-horizontal", OverlayPresentation::recording(), OverlayOrientation::horizontal, {}},
        {"recording-vertical", OverlayPresentation::recording(), OverlayOrientation::vertical, {}},
        {"processing", OverlayPresentation::processing(), OverlayOrientation::horizontal, {}},
        {"processed", OverlayPresentation::processed("abc"), OverlayOrientation::horizontal, {}},
        {"error", OverlayPresentation::error("Upload failed"), OverlayOrientation::horizontal, {}},
    };
    bool ok = true;
    for (bool hovered : {false, true}) {
        for (const PanelState& state : states) {
            // The clock comes first because the loop and ticker are built on it, and the
            // controller last, so it is destroyed before everything it was given.
            ManualClock clock;
            MainLoop loop(clock);
            OverlayTicker ticker(clock, OverlayTicker::Drive::manual);
            InMemoryUserDefaults defaults;
            OverlayLayoutPreferencesStore layoutStore(defaults);
            // Stored before the controller is built, so the orientation is already in place when
            // it starts.
            layoutStore.updateOrientation(state.orientation);
            OverlayStateStore store;
            QuietActions actions;
            OverlayWindowController controller(OverlayWindowController::Environment{
                actions, store, layoutStore, loop, ticker, std::make_shared<OneScreen>(),
                DesktopAppearance{scheme, reduceMotion}});
            if (state.appName) store.setPrompt(state.appName, "pictures");
            store.set(state.presentation, "pictures");
            // Advances in whole 16 ms frames, rounding up: 1500 takes 94 steps, or 1504 ms. The
            // clock moves first so that due work and the ticker see the new time; Qt's own events
            // are handled once at the end.
            const auto run = [&](int ms) {
                for (int t = 0; t < ms; t += 16) {
                    clock.advance(16);
                    loop.runPending();
                    ticker.pump();
                }
                QApplication::processEvents();
            };
            run(1500);
            if (hovered) {
                // Read after the first run, so the pointer goes to the centre of the area as laid
                // out by then. The second run gives the hover change time to play.
                const Rect hot = controller.contentView().hotRect();
                controller.contentView().pointerMoved(QPointF(hot.x + hot.width / 2, hot.y + hot.height / 2));
                run(600);
            }
            const std::string name = std::string("panel-") + state.name + (hovered ? "-hovered" : "");
            const QString path = outDir + "/" + QString::fromStdString(name) + ".png";
            // A failed save, for instance into a folder that does not exist, is reported and the
            // remaining pictures are still attempted.
            if (!controller.panel().grab().toImage().save(path)) {
                std::fprintf(stderr, "pill-overlay-pictures: cannot write %s\n", qPrintable(path));
                ok = false;
            }
        }
    }
    return ok;
}

}  // namespace pill
