// What the whole overlay panel (window controller, root view, screens) costs, offscreen:
// - BM_PanelHiddenSimulatedMinute: after a recording screen was shown and hidden, a minute stepped on a
//   manual clock frame by frame; counts every frame in which the main loop or the overlay's ticker had
//   anything to run ("busy_frames", must be 0: a hidden panel adds no timer).
// - BM_PanelHidden / BM_PanelRecordingShown: real time on the system clock with the real ticker; process
//   CPU seconds per minute and the event loop's wake-ups per minute (each time it was about to block).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

#include "Overlay/OverlayActions.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/OverlayWindowController.h"
#include "Overlay/PanelScreens.h"
#include "Platform/Clock.h"
#include "Platform/MainLoop.h"
#include "Platform/UserDefaults.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "Services/OverlayStateStore.h"
#include "support/ProcStat.h"
#include "support/QuietOverlay.h"
#include "unit/Overlay/OverlayTestSupport.h"

using namespace pill;

namespace {

using test::OneScreen;
using test::QuietActions;

void application() { test::overlayApplication(); }

struct Panel {
    explicit Panel(Clock& clock, OverlayTicker::Drive drive)
        : loop(clock),
          ticker(clock, drive),
          controller(OverlayWindowController::Environment{actions, store, layoutStore, loop, ticker,
                                                          std::make_shared<OneScreen>(), DesktopAppearance{}}) {}
    QuietActions actions;
    InMemoryUserDefaults defaults;
    OverlayLayoutPreferencesStore layoutStore{defaults};
    OverlayStateStore store;
    MainLoop loop;
    OverlayTicker ticker;
    OverlayWindowController controller;
};

void BM_PanelHiddenSimulatedMinute(benchmark::State& state) {
    application();
    for (auto _ : state) {
        ManualClock clock;
        Panel panel(clock, OverlayTicker::Drive::manual);
        const auto frames = [&](int64_t ms, int& busy) {
            for (int64_t t = 0; t < ms; t += 16) {
                clock.advance(16);
                const bool ticking = !panel.ticker.isIdle();
                const bool ran = panel.loop.runPending();
                panel.ticker.pump();
                if (ticking || ran) ++busy;
            }
            QApplication::processEvents();
        };
        int shownBusy = 0, settleBusy = 0, hiddenBusy = 0;
        panel.store.set(OverlayPresentation::recording(), "bench");
        frames(5'000, shownBusy);
        panel.store.set(OverlayPresentation::hidden(), "bench");
        frames(2'000, settleBusy);  // the 0.18 s hide and the widget's removal
        frames(60'000, hiddenBusy);
        state.counters["busy_frames_shown_5s"] = shownBusy;
        state.counters["busy_frames_hidden_min"] = hiddenBusy;
        state.counters["panel_visible"] = panel.controller.panel().isVisible() ? 1 : 0;
    }
}

// Runs the Qt event loop for `seconds` with the main loop's posted jobs served, counting the wake-ups.
void measure(benchmark::State& state, Panel& panel, int seconds) {
    QSocketNotifier wake(panel.loop.wakeFd(), QSocketNotifier::Read);
    QObject::connect(&wake, &QSocketNotifier::activated, [&] { panel.loop.runPending(); });
    int wakeups = 0;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    const auto counter = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { ++wakeups; });
    const double cpu0 = test::cpuSeconds(getpid());
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = elapsed.elapsed() / 1000.0;
    const double cpu = test::cpuSeconds(getpid()) - cpu0;
    QObject::disconnect(counter);
    state.counters["cpu_s_per_min"] = cpu / wall * 60;
    state.counters["wakeups_per_min"] = wakeups / wall * 60;
}

// Lets real time pass with the main loop's due work run (the hide delay, the removal animation).
void settle(Panel& panel, int ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < ms) {
        panel.loop.runPending();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

void BM_PanelHidden(benchmark::State& state) {
    application();
    for (auto _ : state) {
        Panel panel(Clock::system(), OverlayTicker::Drive::realTimers);
        panel.store.set(OverlayPresentation::recording(), "bench");
        settle(panel, 1000);
        panel.store.set(OverlayPresentation::hidden(), "bench");
        settle(panel, 1500);
        measure(state, panel, static_cast<int>(state.range(0)));
        state.counters["ticker_idle"] = panel.ticker.isIdle() && !panel.ticker.isTicking() ? 1 : 0;
    }
}

void BM_PanelRecordingShown(benchmark::State& state) {
    application();
    for (auto _ : state) {
        Panel panel(Clock::system(), OverlayTicker::Drive::realTimers);
        panel.store.set(OverlayPresentation::recording(), "bench");
        settle(panel, 1000);
        measure(state, panel, static_cast<int>(state.range(0)));
    }
}

}  // namespace

BENCHMARK(BM_PanelHiddenSimulatedMinute)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelHidden)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PanelRecordingShown)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);
