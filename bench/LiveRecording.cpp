// A live recording of microphone + computer audio through the whole helper binary, on a private
// PulseAudio daemon: CPU seconds of the helper and of the audio server per minute recorded, and the
// helper's peak memory. One iteration of real time (set PILL_LIVE_SECONDS to change the 60 s).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestHostProcess.h"
#include "support/ProcStat.h"
#include "support/PulseRig.h"
#include "support/Speech.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;

extern char** environ;

namespace {

double peakResidentMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text + " ";
    return out;
}

}  // namespace

// The rig, the speech both sides play and the recording length, shared by the helper's run and the
// ffmpeg baseline so that both are measured against the same load on the audio server.
struct LiveScene {
    int seconds = 60;
    PulseRig rig;
    TempDir dir;
    std::filesystem::path near;
    std::filesystem::path far;

    LiveScene() {
        if (const char* text = std::getenv("PILL_LIVE_SECONDS")) seconds = std::atoi(text);
        near = makeSpeechWav(dir.path(), "near",
                             repeated("Good morning everyone, thank you for joining. Today we look at the budget "
                                      "for the next quarter and the release plan for the spring.", 12));
        far = makeSpeechWav(dir.path(), "far",
                            repeated("Thanks, I can hear you well. The numbers from last week are in the shared "
                                     "folder, and we can go through the hiring plan after the budget.", 12),
                            0, 300, "en+f3");
    }
};

static void BM_LiveRecording(benchmark::State& state) {
    LiveScene scene;
    const int seconds = scene.seconds;
    auto& rig = scene.rig;
    auto& dir = scene.dir;
    const auto& near = scene.near;
    const auto& far = scene.far;
    for (const char* sub : {"config", "data", "runtime"}) std::filesystem::create_directories(dir.path() / sub);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);

    for (auto _ : state) {
        auto nearPlayer = rig.play("mic-feed", near.string());
        auto farPlayer = rig.play("speakers", far.string());
        testhost::Process helper(std::string(PILL_BINARY_DIR) + "/plovin-pill",
                                 {"--bridge-stdio", "--localstore=" + (dir.path() / "store").string()});
        auto& link = helper.connection();
        std::this_thread::sleep_for(500ms);
        double helperBefore = cpuSeconds(helper.pid());
        double serverBefore = cpuSeconds(rig.daemonPid());
        auto id = link.sendRequest("session.start", nlohmann::json{{"localSessionId", "live"},
                                                                   {"workspaceId", "w"},
                                                                   {"userOid", "u"},
                                                                   {"systemAudio", true},
                                                                   {"deviceLabel", "Rig Microphone"}});
        auto started = link.waitForResponse(id, 15s);
        if (!started || (*started)["ok"] != true) {
            std::fprintf(stderr, "%s\n%s\n", started ? started->dump().c_str() : "no reply", helper.stderrText().c_str());
            state.SkipWithError("session.start failed");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        id = link.sendRequest("session.stop", nlohmann::json::object());
        auto stopped = link.waitForResponse(id, 15s);
        // Where the helper's time went, thread by thread (named after their queues).
        if (std::getenv("PILL_LIVE_THREADS")) {
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(helper.pid()) + "/task")) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                std::getline(comm, name);
                std::fprintf(stderr, "thread %-16s %6.2f s\n", name.c_str(), cpuSecondsOfStat(task.path() / "stat"));
            }
        }
        double helperCpu = cpuSeconds(helper.pid()) - helperBefore;
        double serverCpu = cpuSeconds(rig.daemonPid()) - serverBefore;
        double perMinute = 60.0 / seconds;
        state.counters["helper_cpu_s_per_min"] = helperCpu * perMinute;
        state.counters["server_cpu_s_per_min"] = serverCpu * perMinute;
        state.counters["helper_peak_rss_mb"] = peakResidentMb(helper.pid());
        state.counters["chunks"] = stopped ? (*stopped)["payload"].value("chunkCount", 0) : -1;
        helper.closeStdin();
        helper.waitExit(5s);
        if (std::getenv("PILL_LIVE_LOG")) std::fprintf(stderr, "%s\n", helper.stderrText().c_str());
    }
}
BENCHMARK(BM_LiveRecording)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The yardstick: ffmpeg records the same two streams from the same server and mixes them into one 16 kHz
// mono MP3, with no cleaning at all. Its CPU comes from wait4's usage of the finished process.
static void BM_LiveFfmpegMix(benchmark::State& state) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    LiveScene scene;
    for (auto _ : state) {
        auto nearPlayer = scene.rig.play("mic-feed", scene.near.string());
        auto farPlayer = scene.rig.play("speakers", scene.far.string());
        std::this_thread::sleep_for(500ms);
        const std::string out = (scene.dir.path() / "mix.mp3").string();
        const std::string length = std::to_string(scene.seconds);
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                      "-f", "pulse", "-i", "mic", "-f", "pulse", "-i", "speakers.monitor",
                                      "-filter_complex", "amix=inputs=2:duration=shortest", "-ac", "1",
                                      "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "128k", "-t", length, out};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const double serverBefore = cpuSeconds(scene.rig.daemonPid());
        pid_t pid = -1;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start ffmpeg");
            break;
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        const double serverCpu = cpuSeconds(scene.rig.daemonPid()) - serverBefore;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        const double ffmpegCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        const double perMinute = 60.0 / scene.seconds;
        state.counters["ffmpeg_cpu_s_per_min"] = ffmpegCpu * perMinute;
        state.counters["server_cpu_s_per_min"] = serverCpu * perMinute;
        state.counters["ffmpeg_peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
}
BENCHMARK(BM_LiveFfmpegMix)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
