// What the helper costs while it idles, with and without a display: the real helper over standard
// input/output with the test host, on a private PulseAudio daemon, doing nothing for PILL_IDLE_SECONDS
// (default 30) after it has settled.
//   BM_IdleHelper/no_display   DISPLAY unset: the plain main loop
//   BM_IdleHelper/display      on a private Xvfb: Qt's event loop serving the main loop (no panel)
// Counters, per minute of idling: the helper's CPU seconds (helper_cpu_s_per_min), its wake-ups over all
// threads (wakeups_per_min: voluntary context switches, one per sleep that ended) and those of its main
// thread alone (main_wakeups_per_min), and its threads (threads). The monitors' own timers (1 s and 2 s)
// and the link's keep-alive wake their threads in both runs; Qt's loop should add nothing to them.
// Run by hand: build/bench/bench_IdleDisplay (needs pulseaudio and Xvfb).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "TestHostProcess.h"
#include "support/HelperFolders.h"
#include "support/ProcStat.h"
#include "support/ScopedEnvironment.h"
#include "support/PulseRig.h"
#include "support/TempDir.h"
#include "support/X11Server.h"

using namespace pill;
using namespace std::chrono_literals;

namespace {

test::PulseRig& rig() {
    static auto* instance = new test::PulseRig();
    return *instance;
}

int idleSeconds() {
    const char* value = std::getenv("PILL_IDLE_SECONDS");
    return value ? std::max(1, std::atoi(value)) : 30;
}

size_t threadCount(pid_t pid) {
    size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

void BM_IdleHelper(benchmark::State& state) {
    const bool withDisplay = state.range(0) != 0;
    state.SetLabel(withDisplay ? "display" : "no_display");
    rig();
    for (auto _ : state) {
        // The helper's own settings, data, runtime and temporary folders.
        test::TempDir home;
        for (const char* sub : {"config", "data", "runtime", "tmp"}) std::filesystem::create_directories(home / sub);
        test::ScopedEnvironment config("XDG_CONFIG_HOME", (home / "config").string());
        test::ScopedEnvironment data("XDG_DATA_HOME", (home / "data").string());
        test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
        test::ScopedEnvironment tmpdir("TMPDIR", (home / "tmp").string());
        std::unique_ptr<test::Xvfb> xvfb;
        if (withDisplay) {
            xvfb = std::make_unique<test::Xvfb>("1280x800x24");
            if (xvfb->display().empty()) {
                state.SkipWithError("Xvfb could not be started");
                return;
            }
        }
        test::ScopedEnvironment display("DISPLAY", xvfb ? std::optional<std::string>(xvfb->display()) : std::nullopt);
        testhost::Process helper(test::helperBinary(), {"--bridge-stdio", "--localstore=" + (home / "store").string()});
        if (!helper.waitForStderr("NativeBridge connected (stdio)", 10s)) {
            state.SkipWithError("the helper did not connect");
            return;
        }
        const bool onQtLoop = helper.stderrText().find("overlay disabled: no display") == std::string::npos;
        if (onQtLoop != withDisplay) {
            state.SkipWithError("the helper did not take the expected loop");
            return;
        }
        std::this_thread::sleep_for(3s);  // start-up over, the monitors' first polls done

        const pid_t pid = helper.pid();
        const std::string mainStatus = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status";
        const double cpuBefore = test::cpuSeconds(pid);
        const auto allBefore = test::contextSwitches(pid);
        const auto mainBefore = test::contextSwitchesOfStatus(mainStatus);
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
        const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / 60.0;
        const double cpu = test::cpuSeconds(pid) - cpuBefore;
        const auto allAfter = test::contextSwitches(pid);
        const auto mainAfter = test::contextSwitchesOfStatus(mainStatus);

        state.counters["helper_cpu_s_per_min"] = cpu / minutes;
        state.counters["wakeups_per_min"] = static_cast<double>(allAfter.voluntary - allBefore.voluntary) / minutes;
        state.counters["main_wakeups_per_min"] =
            static_cast<double>(mainAfter.voluntary - mainBefore.voluntary) / minutes;
        state.counters["threads"] = static_cast<double>(threadCount(pid));

        helper.closeStdin();
        helper.waitExit(10s);
    }
}
BENCHMARK(BM_IdleHelper)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
