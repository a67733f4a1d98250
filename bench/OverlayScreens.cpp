// What each animated overlay screen costs while it is shown: process CPU seconds per minute of real time,
// with the real ticker on the system clock drawing offscreen at 60 frames a second (the recording wave,
// the recording screen switched between row and column every second, the processing spinner, a prompt
// counting down). And what a hidden overlay costs: after the screen is
// hidden the ticker must hold no timer and no frame client ("idle" = 1).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <memory>

#include "Overlay/DragHandle.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "support/ProcStat.h"

using namespace pill;

namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_OverlayScreens";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

using Make = std::function<std::unique_ptr<OverlayWidget>(const OverlayWidgetEnvironment&)>;
// Called once a second while the screen is shown.
using Poke = std::function<void(OverlayLayoutPreferencesStore&)>;

void runShown(benchmark::State& state, const Make& make, const Poke& poke = {}) {
    application();
    SystemClock clock;
    OverlayTicker ticker(clock, OverlayTicker::Drive::realTimers);
    InMemoryUserDefaults defaults;
    OverlayLayoutPreferencesStore store(defaults);
    const OverlayWidgetEnvironment env{ticker, store, OverlayScreens::desktop(), ColorScheme::dark, false};
    const int seconds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        QWidget window;
        window.setAttribute(Qt::WA_TranslucentBackground);
        auto widget = make(env);
        widget->setParent(&window);
        // Room for the recording screen in either orientation, its capsule where a panel would put it.
        window.resize(600, 400);
        widget->moveCapsuleTo(QPoint(150, 40));
        window.show();
        const double cpu0 = test::cpuSeconds(getpid());
        QElapsedTimer elapsed;
        elapsed.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        QTimer pokes;
        if (poke) {
            QObject::connect(&pokes, &QTimer::timeout, &loop, [&] { poke(store); });
            pokes.start(1000);
        }
        loop.exec();
        pokes.stop();
        const double cpu = test::cpuSeconds(getpid()) - cpu0;
        const double wall = elapsed.elapsed() / 1000.0;
        state.counters["cpu_s_per_min"] = cpu / wall * 60;
        state.counters["cpu_percent"] = cpu / wall * 100;
        window.hide();
        QApplication::processEvents();
        state.counters["idle_when_hidden"] = ticker.isIdle() && !ticker.isTicking() ? 1 : 0;
    }
}

void BM_RecordingWave(benchmark::State& state) {
    runShown(state, [](const OverlayWidgetEnvironment& env) {
        return std::make_unique<RecordingOverlayView>(env, false, RecordingActions{});
    });
}

void BM_RecordingOrientationSwitch(benchmark::State& state) {
    runShown(
        state,
        [](const OverlayWidgetEnvironment& env) {
            return std::make_unique<RecordingOverlayView>(env, false, RecordingActions{});
        },
        [](OverlayLayoutPreferencesStore& store) { store.toggleOrientation(); });
}

void BM_ProcessingSpinner(benchmark::State& state) {
    runShown(state, [](const OverlayWidgetEnvironment& env) {
        return std::make_unique<ProcessingOverlayView>(env, StatusActions{});
    });
}

void BM_PromptCountdown(benchmark::State& state) {
    runShown(state, [](const OverlayWidgetEnvironment& env) {
        return std::make_unique<PromptOverlayView>(env, QString("Zoom"), PromptActions{});
    });
}

}  // namespace

BENCHMARK(BM_RecordingWave)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RecordingOrientationSwitch)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ProcessingSpinner)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PromptCountdown)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);
