// What the helper costs with and without a display: the real helper over standard input/output with the
// test host, on a private PulseAudio daemon, measured for PILL_IDLE_SECONDS (default 30) after it has
// settled.
//   BM_IdleHelper/no_display       DISPLAY unset: the plain main loop
//   BM_IdleHelper/display          on a private Xvfb: Qt's event loop serving the main loop, the overlay's
//                                  panel made at start-up and hidden
//   BM_RecordingHelper/no_display  a session recording speech from the microphone and the speakers, the
//                                  host's status RECORDING sent, DISPLAY unset
//   BM_RecordingHelper/display     the same on the private Xvfb, where the recording screen is shown (the
//                                  panel is checked to be mapped) for the whole measurement
// Counters, per minute: the helper's CPU seconds (helper_cpu_s_per_min), its wake-ups over all threads
// (wakeups_per_min: voluntary context switches, one per sleep that ended) and those of its main thread
// alone (main_wakeups_per_min), and its threads (threads); CPU and wake-ups by thread name are printed.
// The monitors' own timers (1 s and 2 s) and the link's keep-alive wake their threads in both idle runs; a
// hidden panel should add nothing to them.
// Run by hand: build/bench/bench_IdleDisplay (needs pulseaudio, espeak-ng and Xvfb).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestHostProcess.h"
#include "support/HelperFolders.h"
#include "support/ProcStat.h"
#include "support/PulseRig.h"
#include "support/ScopedEnvironment.h"
#include "support/Speech.h"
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

std::filesystem::path rigSpeech(const char* name, const std::string& text, const std::string& voice) {
    static test::TempDir* folder = new test::TempDir;
    // Each text lasts about 15 s: repeated to outlast the measurement and the settling before it.
    std::string lasting;
    for (int i = 0; i < idleSeconds() / 12 + 3; ++i) lasting += std::string(text) + " ";
    return test::makeSpeechWav(folder->path(), name, lasting, 0, 300, voice);
}

size_t threadCount(pid_t pid) {
    size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// The helper's CPU and wake-ups per minute over the measurement, into the state's counters.
void measure(benchmark::State& state, pid_t pid, const std::string& run) {
    const std::string mainStatus = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status";
    const double cpuBefore = test::cpuSeconds(pid);
    const auto allBefore = test::contextSwitches(pid);
    const auto mainBefore = test::contextSwitchesOfStatus(mainStatus);
    const auto threadsBefore = test::threadsOf(pid);
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / 60.0;
    const double cpu = test::cpuSeconds(pid) - cpuBefore;
    const auto allAfter = test::contextSwitches(pid);
    const auto mainAfter = test::contextSwitchesOfStatus(mainStatus);
    const auto threadsAfter = test::threadsOf(pid);

    state.counters["helper_cpu_s_per_min"] = cpu / minutes;
    state.counters["wakeups_per_min"] = static_cast<double>(allAfter.voluntary - allBefore.voluntary) / minutes;
    state.counters["main_wakeups_per_min"] =
        static_cast<double>(mainAfter.voluntary - mainBefore.voluntary) / minutes;
    state.counters["threads"] = static_cast<double>(threadCount(pid));
    std::printf("%s, by thread (name: count, CPU s/min, wake-ups/min):\n", run.c_str());
    for (const auto& [name, used] : test::usedByName(threadsBefore, threadsAfter)) {
        std::printf("  %-16s %2d %8.3f %10.1f\n", name.c_str(), used.count, used.seconds / minutes,
                    used.sleeps / minutes);
    }
}

// The helper started over standard input/output with its own settings, data, runtime and temporary
// folders, on a private Xvfb or with DISPLAY unset; `error` says what went wrong, if anything.
struct HelperRun {
    test::TempDir home;
    std::optional<test::ScopedEnvironment> config, data, runtime, tmpdir, display;
    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<testhost::Process> helper;
    std::string error;

    explicit HelperRun(bool withDisplay) {
        for (const char* sub : {"config", "data", "runtime", "tmp"}) std::filesystem::create_directories(home / sub);
        config.emplace("XDG_CONFIG_HOME", (home / "config").string());
        data.emplace("XDG_DATA_HOME", (home / "data").string());
        runtime.emplace("XDG_RUNTIME_DIR", (home / "runtime").string());
        tmpdir.emplace("TMPDIR", (home / "tmp").string());
        if (withDisplay) {
            xvfb = std::make_unique<test::Xvfb>("1280x800x24");
            if (xvfb->display().empty()) {
                error = "Xvfb could not be started";
                return;
            }
        }
        display.emplace("DISPLAY", xvfb ? std::optional<std::string>(xvfb->display()) : std::nullopt);
        helper = std::make_unique<testhost::Process>(
            test::helperBinary(),
            std::vector<std::string>{"--bridge-stdio", "--localstore=" + (home / "store").string()});
        if (!helper->waitForStderr("NativeBridge connected (stdio)", 10s)) {
            error = "the helper did not connect";
            return;
        }
        const bool onQtLoop = helper->stderrText().find("overlay disabled: no display") == std::string::npos;
        if (onQtLoop != withDisplay) error = "the helper did not take the expected loop";
    }
    ~HelperRun() {
        if (!helper) return;
        helper->closeStdin();
        helper->waitExit(10s);
    }
};

void BM_IdleHelper(benchmark::State& state) {
    const bool withDisplay = state.range(0) != 0;
    state.SetLabel(withDisplay ? "display" : "no_display");
    rig();
    for (auto _ : state) {
        HelperRun run(withDisplay);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        std::this_thread::sleep_for(3s);  // start-up over, the monitors' first polls done
        measure(state, run.helper->pid(), std::string("idle, ") + (withDisplay ? "display" : "no display"));
    }
}
BENCHMARK(BM_IdleHelper)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RecordingHelper(benchmark::State& state) {
    const bool withDisplay = state.range(0) != 0;
    state.SetLabel(withDisplay ? "display" : "no_display");
    const auto near = rigSpeech("near", test::meetingNearText, "en");
    const auto far = rigSpeech("far", test::meetingFarText, "en+f3");
    for (auto _ : state) {
        auto nearPlayer = rig().play("mic-feed", near.string());
        auto farPlayer = rig().play("speakers", far.string());
        HelperRun run(withDisplay);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        auto& link = run.helper->connection();
        const testhost::Json start = {{"localSessionId", "bench"}, {"workspaceId", "w1"}, {"userOid", "u1"},
                                      {"systemAudio", true}, {"deviceLabel", "Rig Microphone"}};
        auto started = link.waitForResponse(link.sendRequest("session.start", start), 15s);
        if (!started || (*started)["ok"] != true) {
            state.SkipWithError("the session did not start");
            return;
        }
        // The host says it records: the overlay's recording screen (on the display).
        link.sendEvent("marlet.status", testhost::Json{{"processingStatus", "RECORDING"}, {"sessionId", "bench"}});
        if (!run.helper->waitForStderr("overlay presentation source=bridge-app-state next=recording", 5s)) {
            state.SkipWithError("the recording screen was not asked for");
            return;
        }
        std::this_thread::sleep_for(3s);  // the session's start and the screen's entry over
        if (withDisplay && test::viewableWindowsNamed(run.xvfb->display(), "plovin-pill").empty()) {
            state.SkipWithError("the panel is not mapped");
            return;
        }
        measure(state, run.helper->pid(),
                std::string("recording, ") + (withDisplay ? "display, recording screen shown" : "no display"));
        if (withDisplay && test::viewableWindowsNamed(run.xvfb->display(), "plovin-pill").empty()) {
            state.SkipWithError("the panel went during the measurement");
            return;
        }
        auto stopped = link.waitForResponse(link.sendRequest("session.stop", {{"localSessionId", "bench"}}), 15s);
        state.counters["chunks"] = stopped ? (*stopped)["payload"].value("chunkCount", 0.0) : 0.0;
    }
}
BENCHMARK(BM_RecordingHelper)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
