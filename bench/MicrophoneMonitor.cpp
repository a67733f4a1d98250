// What watching the microphone costs, on a private PulseAudio daemon with 0 or 20 record streams of other
// applications (the stand-in recorder, half on each of two microphones):
//   BM_MicrophonePoll/N    one poll of the microphone-usage monitor (list the streams and sources, map
//                          each stream to its application through /proc and the desktop entries, apply
//                          the rules): real time per poll
//   BM_IdleMonitors/N      the microphone-usage and owner-process monitors running on their own timers
//                          (1 s and 2 s) for PILL_MONITOR_SECONDS (default 20) while the helper does
//                          nothing else; counters are CPU seconds per minute of this process
//                          (helper_cpu_s_per_min) and what the polls add to the audio server's
//                          (server_cpu_s_per_min: its CPU while polled less its CPU over as long a time
//                          without polls, which the recorders' own streams cost)
// The stand-in recorders all run one executable, so they are one application: "users" is 1 with them.
// Run by hand: build/bench/bench_MicrophoneMonitor (needs pulseaudio).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/ProcRunningApplications.h"
#include "Platform/PulseAudioProcessSource.h"
#include "Services/MacMicrophoneUsageMonitor.h"
#include "Services/OwnerProcessMonitor.h"
#include "support/ProcStat.h"
#include "support/PulseRig.h"

extern char** environ;

using namespace pill;

namespace {

test::PulseRig& rig() {
    static auto* instance = new test::PulseRig();
    return *instance;
}

// `count` other applications recording, stopped when destroyed.
class Recorders {
public:
    explicit Recorders(int count) {
        const std::string program = std::string(PILL_BINARY_DIR) + "/tests/recorder/pill-test-recorder";
        for (int i = 0; i < count; ++i) {
            const std::string device = i % 2 ? "--device=mic2" : "--device=mic";
            const std::string name = "--property=application.name=Meeting " + std::to_string(i);
            std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(device.c_str()),
                                    const_cast<char*>(name.c_str()), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pids_.push_back(pid);
            posix_spawn_file_actions_destroy(&actions);
        }
        for (int i = 0; i < 500 && rig().clientRecordStreams() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Recorders() {
        for (pid_t pid : pids_) ::kill(pid, SIGTERM);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

std::unique_ptr<MacMicrophoneUsageMonitor> makeMonitor(std::shared_ptr<PulseAudioProcessSource>& source) {
    source = std::make_shared<PulseAudioProcessSource>(std::make_shared<ProcRunningApplications>());
    return std::make_unique<MacMicrophoneUsageMonitor>(source, source->applications(),
                                                       MacMicrophoneUsageMonitor::Identity{}, Clock::system(),
                                                       [](std::string_view) {});
}

void BM_MicrophonePoll(benchmark::State& state) {
    rig();
    Recorders recorders(int(state.range(0)));
    if (rig().clientRecordStreams() != state.range(0)) {
        state.SkipWithError("the recorders did not start");
        return;
    }
    std::shared_ptr<PulseAudioProcessSource> source;
    auto monitor = makeMonitor(source);
    size_t users = monitor->thirdPartyMicUsers().size();  // connects
    for (auto _ : state) {
        users = monitor->thirdPartyMicUsers().size();
        benchmark::DoNotOptimize(users);
    }
    state.counters["users"] = double(users);
}
BENCHMARK(BM_MicrophonePoll)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleMonitors(benchmark::State& state) {
    rig();
    Recorders recorders(int(state.range(0)));
    const char* secondsText = std::getenv("PILL_MONITOR_SECONDS");
    const int seconds = secondsText ? std::atoi(secondsText) : 20;
    for (auto _ : state) {
        const double baselineBefore = test::cpuSeconds(rig().daemonPid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double baseline = test::cpuSeconds(rig().daemonPid()) - baselineBefore;
        std::shared_ptr<PulseAudioProcessSource> source;
        auto monitor = makeMonitor(source);
        OwnerProcessMonitor owner("/nonexistent/plovin-pill-owner.pendrik.pid", Clock::system(), [](std::string_view) {});
        const double helperBefore = test::cpuSeconds(getpid());
        const double serverBefore = test::cpuSeconds(rig().daemonPid());
        monitor->start();
        owner.start();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        monitor->stop();
        owner.stop();
        const double perMinute = 60.0 / seconds;
        state.counters["helper_cpu_s_per_min"] = (test::cpuSeconds(getpid()) - helperBefore) * perMinute;
        state.counters["server_cpu_s_per_min"] =
            (test::cpuSeconds(rig().daemonPid()) - serverBefore - baseline) * perMinute;
    }
}
BENCHMARK(BM_IdleMonitors)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
