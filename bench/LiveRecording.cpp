// A live recording of microphone + computer audio through the whole helper binary, on a private
// PulseAudio daemon: CPU seconds of the helper and of the audio server per minute recorded, and the
// helper's peak memory, in each microphone mode, against ffmpeg recording the same two streams.
//
//   BM_LiveRecording/raw, /voiceProcessing: one recording in that mode.
//   BM_LiveFfmpegMix: the yardstick alone.
//   BM_LiveRatio: PILL_LIVE_ROUNDS rounds (default 3), each one ffmpeg run then one run per mode, back to
//                 back, so that each mode's ratio (helper + server) / (ffmpeg + server) is taken against a
//                 yardstick measured under the same load of the machine.
//
// One iteration is real time: PILL_LIVE_SECONDS (default 60) of both ends talking throughout (their
// sentences repeated for as long as the recording lasts; PILL_LIVE_TALK_SECONDS makes them stop sooner).
// PILL_LIVE_BUSY=alternate keeps every core busy with memory-heavy work in every even minute of a recording,
// to see what the machine's load does to the helper's CPU. Every recording prints, to standard error, the
// helper's CPU by thread (grouped by name) and, minute by minute, the helper's, its recorder thread's and the
// server's CPU; PILL_LIVE_LOG=1 adds the helper's log.
//
// PILL_LIVE_HELPER runs another build of the helper (the path of its binary, with its resources beside it),
// so that two builds can be measured in turns under the same load; PILL_LIVE_MODES=raw or voiceProcessing
// makes BM_LiveRatio measure that mode alone.
//
// Each run gives its CPU per minute twice: over the whole run, start included, and over the steady part
// from kSettleSeconds into the recording to its end, which is what each further minute of a long meeting
// costs. The helper's start (the voice model's session, the microphone probe, the system-audio start) costs
// about 0.1 s once, which a 40 s run spreads over its minutes.
//
// The mode is chosen the way the helper's user defaults allow: noise removal on
// ("recording.noiseSuppression", PILL_LIVE_NOISE, default "medium", so that voice processing may be tried
// first) and the rig microphone remembered in that mode ("recorder.microphoneMode.v1"). The counter
// "voice_processing" says which mode the helper reports it got.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Services/Audio/MicrophoneCapture.h"
#include "Services/Audio/MicrophoneModeMemory.h"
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

// Seconds into a recording after which its CPU counts as steady.
constexpr int kSettleSeconds = 5;

double envNumber(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text ? std::atof(text) : fallback;
}

// CPU seconds of the threads whose name starts with `prefix`.
double cpuOfThreads(const std::map<int, ThreadCpu>& threads, const std::string& prefix) {
    double sum = 0;
    for (const auto& [tid, thread] : threads) {
        if (thread.name.rfind(prefix, 0) == 0) sum += thread.seconds;
    }
    return sum;
}

// Busy and total jiffies of the whole machine (every CPU), from /proc/stat: how loaded it was in between.
struct MachineTime {
    double busy = 0;
    double total = 0;
};
MachineTime machineTime() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    MachineTime t;
    for (int field = 0; field < 8; ++field) {
        double value = 0;
        in >> value;
        t.total += value;
        if (field != 3 && field != 4) t.busy += value;  // all but idle and iowait
    }
    return t;
}
double busyCores(const MachineTime& from, const MachineTime& to, double cores) {
    return to.total > from.total ? (to.busy - from.busy) / (to.total - from.total) * cores : 0;
}

// Every core kept busy with work that streams through memory (as compilers beside the helper do), in the
// minutes the caller chooses; for PILL_LIVE_BUSY=alternate, every even minute of a recording.
class BusyMachine {
public:
    BusyMachine() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            workers_.emplace_back([this] {
                std::vector<uint8_t> buffer(16u << 20);
                uint64_t sum = 0;
                while (!stop_.load()) {
                    if (!busy_.load()) {
                        std::this_thread::sleep_for(20ms);
                        continue;
                    }
                    for (size_t i = 0; i < buffer.size(); i += 64) sum += ++buffer[i];
                }
                benchmark::DoNotOptimize(sum);
            });
        }
    }
    ~BusyMachine() {
        stop_ = true;
        for (auto& worker : workers_) worker.join();
    }
    void setBusy(bool busy) { busy_ = busy; }
    static bool wanted() {
        const char* text = std::getenv("PILL_LIVE_BUSY");
        return text && std::string(text) == "alternate";
    }

private:
    std::atomic<bool> busy_{false};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

enum class LiveMode { raw, voiceProcessing };
const char* modeName(LiveMode mode) { return mode == LiveMode::raw ? "raw" : "voiceProcessing"; }

}  // namespace

// The rig, the speech both sides play and the recording length, shared by the helper's runs and the
// ffmpeg baseline so that all are measured against the same load on the audio server.
struct LiveScene {
    int seconds = std::max(2 * kSettleSeconds, static_cast<int>(envNumber("PILL_LIVE_SECONDS", 60)));
    PulseRig rig;
    TempDir dir;
    std::filesystem::path near;
    std::filesystem::path far;

    LiveScene() {
        auto once = [&](const char* name, const std::string& text, const std::string& voice) {
            return makeSpeechWav(dir.path(), std::string(name) + "-once", repeated(text, 12), 0, 300, voice);
        };
        // Both ends talk for as long as the recording lasts, or for PILL_LIVE_TALK_SECONDS and then fall
        // silent (each spoken text lasts about 100 s; it is repeated as often as that takes).
        const int talkSeconds = static_cast<int>(envNumber("PILL_LIVE_TALK_SECONDS", seconds + 30));
        auto lasting = [&](const char* name, const std::filesystem::path& once) {
            const auto out = dir.path() / (std::string(name) + ".wav");
            const int repeats = std::max(0, (talkSeconds + 99) / 100 - 1);  // sox plays it once more each
            if (runQuietly({"sox", once.string(), out.string(), "repeat", std::to_string(repeats)}) != 0) {
                throw std::runtime_error("sox could not repeat the speech");
            }
            return out;
        };
        near = lasting("near",
                       once("near",
                            "Good morning everyone, thank you for joining. Today we look at the budget for the next "
                            "quarter and the release plan for the spring.",
                            "en"));
        far = lasting("far",
                      once("far",
                           "Thanks, I can hear you well. The numbers from last week are in the shared folder, and we "
                           "can go through the hiring plan after the budget.",
                           "en+f3"));
        for (const char* sub : {"data", "runtime"}) std::filesystem::create_directories(dir.path() / sub);
        setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
    }

    // A fresh configuration folder whose user defaults ask for `mode` on the rig microphone.
    void configureHelper(LiveMode mode, int run) const {
        const auto config = dir.path() / ("config-" + std::to_string(run));
        std::filesystem::create_directories(config / "plovin-pill");
        const std::string device = MicrophoneCapture::resolvedDeviceName(std::string("Rig Microphone"));
        const std::string key = MicrophoneModeMemory::deviceKey(device, MicrophoneCapture::audioServerIdentity());
        const char* noise = std::getenv("PILL_LIVE_NOISE");
        nlohmann::json defaults = {
            {"recording.noiseSuppression", noise ? noise : "medium"},
            {MicrophoneModeMemory::modeKey, {{key, mode == LiveMode::raw ? "raw" : "vp"}}},
        };
        std::ofstream(config / "plovin-pill" / "user-defaults.json") << defaults.dump(2);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
};

namespace {

struct HelperFigures {
    double helperPerMinute = 0;
    double serverPerMinute = 0;
    double steadyHelperPerMinute = 0;
    double steadyServerPerMinute = 0;
    double peakMb = 0;
    int64_t chunks = -1;
    bool voiceProcessing = false;
    std::map<std::string, NamedThreads> threadsPerMinute;  // CPU seconds and sleeps per minute
};

struct FfmpegFigures {
    double ffmpegPerMinute = 0;
    double serverPerMinute = 0;
    double peakMb = 0;
    double steadyFfmpegPerMinute = 0;
    double steadyServerPerMinute = 0;
};

HelperFigures recordWithHelper(LiveScene& scene, LiveMode mode) {
    static int runs = 0;
    scene.configureHelper(mode, ++runs);
    auto& rig = scene.rig;
    auto nearPlayer = rig.play("mic-feed", scene.near.string());
    auto farPlayer = rig.play("speakers", scene.far.string());
    const char* otherHelper = std::getenv("PILL_LIVE_HELPER");
    testhost::Process helper(otherHelper ? std::string(otherHelper) : std::string(PILL_BINARY_DIR) + "/plovin-pill",
                             {"--bridge-stdio", "--localstore=" + (scene.dir.path() / "store").string()});
    auto& link = helper.connection();
    link.setAnswerPings(true);
    std::this_thread::sleep_for(500ms);
    const double helperBefore = cpuSeconds(helper.pid());
    const double serverBefore = cpuSeconds(rig.daemonPid());
    const auto threadsBefore = threadsOf(helper.pid());
    auto id = link.sendRequest("session.start", nlohmann::json{{"localSessionId", "live-" + std::to_string(runs)},
                                                               {"workspaceId", "w"},
                                                               {"userOid", "u"},
                                                               {"systemAudio", true},
                                                               {"deviceLabel", "Rig Microphone"}});
    auto started = link.waitForResponse(id, 15s);
    if (!started || (*started)["ok"] != true) {
        throw std::runtime_error("session.start failed: " + (started ? started->dump() : std::string("no reply")) +
                                 "\n" + helper.stderrText());
    }
    HelperFigures figures;
    figures.voiceProcessing = (*started)["payload"].value("voiceProcessing", false);
    std::fprintf(stderr, "%s: the helper got voiceProcessing=%s\n", modeName(mode),
                 figures.voiceProcessing ? "true" : "false");

    // Minute by minute: the helper, its recorder thread (with the voice model's idle helper thread, which
    // bears its name), its audio-server connection threads and the server.
    const auto begin = std::chrono::steady_clock::now();
    double helperMark = helperBefore;
    double serverMark = serverBefore;
    double recorderMark = cpuOfThreads(threadsBefore, "plovin-pill.rec");
    double pulseMark = cpuOfThreads(threadsBefore, "threaded-ml");
    MachineTime machineMark = machineTime();
    const double cores = static_cast<double>(std::thread::hardware_concurrency());
    std::optional<BusyMachine> load;
    if (BusyMachine::wanted()) load.emplace();
    std::this_thread::sleep_until(begin + std::chrono::seconds(kSettleSeconds));
    const double helperSettled = cpuSeconds(helper.pid());
    const double serverSettled = cpuSeconds(rig.daemonPid());
    for (int minute = 1; minute * 60 <= scene.seconds; ++minute) {
        if (load) load->setBusy(minute % 2 == 0);
        std::this_thread::sleep_until(begin + std::chrono::seconds(minute * 60));
        const double helperNow = cpuSeconds(helper.pid());
        const double serverNow = cpuSeconds(rig.daemonPid());
        const auto threads = threadsOf(helper.pid());
        const double recorderNow = cpuOfThreads(threads, "plovin-pill.rec");
        const double pulseNow = cpuOfThreads(threads, "threaded-ml");
        const MachineTime machineNow = machineTime();
        std::fprintf(stderr,
                     "%s minute %3d  helper %5.2f s  recorder thread %5.2f s  server connections %5.2f s  server %5.2f s"
                     "  machine %4.1f cores busy\n",
                     modeName(mode), minute, helperNow - helperMark, recorderNow - recorderMark, pulseNow - pulseMark,
                     serverNow - serverMark, busyCores(machineMark, machineNow, cores));
        machineMark = machineNow;
        helperMark = helperNow;
        serverMark = serverNow;
        recorderMark = recorderNow;
        pulseMark = pulseNow;
    }
    load.reset();
    std::this_thread::sleep_until(begin + std::chrono::seconds(scene.seconds));
    // Before the stop, which ends the capture threads.
    const auto threadsAfter = threadsOf(helper.pid());
    const double steadyPerMinute = 60.0 / (scene.seconds - kSettleSeconds);
    figures.steadyHelperPerMinute = (cpuSeconds(helper.pid()) - helperSettled) * steadyPerMinute;
    figures.steadyServerPerMinute = (cpuSeconds(rig.daemonPid()) - serverSettled) * steadyPerMinute;

    id = link.sendRequest("session.stop", nlohmann::json::object());
    auto stopped = link.waitForResponse(id, 15s);
    const double perMinute = 60.0 / scene.seconds;
    figures.helperPerMinute = (cpuSeconds(helper.pid()) - helperBefore) * perMinute;
    figures.serverPerMinute = (cpuSeconds(rig.daemonPid()) - serverBefore) * perMinute;
    for (const auto& [name, used] : usedByName(threadsBefore, threadsAfter)) {
        figures.threadsPerMinute[name] = {used.count, used.seconds * perMinute, used.sleeps * perMinute};
    }
    figures.peakMb = peakResidentMb(helper.pid());
    figures.chunks = stopped ? (*stopped)["payload"].value("chunkCount", int64_t{0}) : -1;
    for (const auto& [name, used] : figures.threadsPerMinute) {
        std::fprintf(stderr, "%s threads %-16s x%d %6.3f s/min %6.1f wake-ups/s\n", modeName(mode), name.c_str(),
                     used.count, used.seconds, used.sleeps / 60.0);
    }
    helper.closeStdin();
    helper.waitExit(5s);
    if (std::getenv("PILL_LIVE_LOG")) std::fprintf(stderr, "%s\n", helper.stderrText().c_str());
    return figures;
}

// ffmpeg records the same two streams from the same server and mixes them into one 16 kHz mono MP3, with
// no cleaning at all. Its CPU comes from wait4's usage of the finished process.
FfmpegFigures recordWithFfmpeg(LiveScene& scene) {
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
        throw std::runtime_error("cannot start ffmpeg");
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    const double ffmpegSettled = cpuSeconds(pid);
    const double serverSettled = cpuSeconds(scene.rig.daemonPid());
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double serverCpu = cpuSeconds(scene.rig.daemonPid()) - serverBefore;
    const double steadyServerCpu = cpuSeconds(scene.rig.daemonPid()) - serverSettled;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg failed");
    const double ffmpegCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double perMinute = 60.0 / scene.seconds;
    const double steadyPerMinute = 60.0 / (scene.seconds - kSettleSeconds);
    return {ffmpegCpu * perMinute, serverCpu * perMinute, static_cast<double>(usage.ru_maxrss) / 1024.0,
            (ffmpegCpu - ffmpegSettled) * steadyPerMinute, steadyServerCpu * steadyPerMinute};
}

bool haveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// The modes BM_LiveRatio measures: both, or the one PILL_LIVE_MODES names.
std::vector<LiveMode> ratioModes() {
    const char* only = std::getenv("PILL_LIVE_MODES");
    if (only && std::string(only) == modeName(LiveMode::raw)) return {LiveMode::raw};
    if (only && std::string(only) == modeName(LiveMode::voiceProcessing)) return {LiveMode::voiceProcessing};
    return {LiveMode::raw, LiveMode::voiceProcessing};
}

}  // namespace

static void BM_LiveRecording(benchmark::State& state, LiveMode mode) {
    LiveScene scene;
    for (auto _ : state) {
        try {
            const HelperFigures f = recordWithHelper(scene, mode);
            state.counters["helper_cpu_s_per_min"] = f.helperPerMinute;
            state.counters["server_cpu_s_per_min"] = f.serverPerMinute;
            state.counters["steady_helper_cpu_s_per_min"] = f.steadyHelperPerMinute;
            state.counters["steady_server_cpu_s_per_min"] = f.steadyServerPerMinute;
            state.counters["helper_peak_rss_mb"] = f.peakMb;
            state.counters["chunks"] = static_cast<double>(f.chunks);
            state.counters["voice_processing"] = f.voiceProcessing ? 1 : 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            state.SkipWithError("the live recording failed");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_LiveRecording, raw, LiveMode::raw)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LiveRecording, voiceProcessing, LiveMode::voiceProcessing)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

static void BM_LiveFfmpegMix(benchmark::State& state) {
    if (!haveFfmpeg()) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    LiveScene scene;
    for (auto _ : state) {
        try {
            const FfmpegFigures f = recordWithFfmpeg(scene);
            state.counters["ffmpeg_cpu_s_per_min"] = f.ffmpegPerMinute;
            state.counters["server_cpu_s_per_min"] = f.serverPerMinute;
            state.counters["steady_ffmpeg_cpu_s_per_min"] = f.steadyFfmpegPerMinute;
            state.counters["steady_server_cpu_s_per_min"] = f.steadyServerPerMinute;
            state.counters["ffmpeg_peak_rss_mb"] = f.peakMb;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            state.SkipWithError("the ffmpeg recording failed");
            break;
        }
    }
}
BENCHMARK(BM_LiveFfmpegMix)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Rounds of ffmpeg, raw and voice processing back to back; the ratio of each round, and their mean.
static void BM_LiveRatio(benchmark::State& state) {
    if (!haveFfmpeg()) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    const int rounds = std::max(1, static_cast<int>(envNumber("PILL_LIVE_ROUNDS", 3)));
    LiveScene scene;
    for (auto _ : state) {
        std::map<std::string, double> sums;
        std::map<std::string, double> peaks;
        try {
            for (int round = 1; round <= rounds; ++round) {
                const FfmpegFigures ffmpeg = recordWithFfmpeg(scene);
                const double yardstick = ffmpeg.ffmpegPerMinute + ffmpeg.serverPerMinute;
                const double steadyYardstick = ffmpeg.steadyFfmpegPerMinute + ffmpeg.steadyServerPerMinute;
                std::fprintf(stderr, "round %d ffmpeg %.2f + server %.2f s/min, steady %.2f + %.2f (peak %.0f MB)\n",
                             round, ffmpeg.ffmpegPerMinute, ffmpeg.serverPerMinute, ffmpeg.steadyFfmpegPerMinute,
                             ffmpeg.steadyServerPerMinute, ffmpeg.peakMb);
                for (LiveMode mode : ratioModes()) {
                    const HelperFigures helper = recordWithHelper(scene, mode);
                    const double ratio = (helper.helperPerMinute + helper.serverPerMinute) / yardstick;
                    const double steadyRatio =
                        (helper.steadyHelperPerMinute + helper.steadyServerPerMinute) / steadyYardstick;
                    std::fprintf(stderr,
                                 "round %d %s (got voiceProcessing=%s): helper %.2f + server %.2f s/min (peak %.0f MB, "
                                 "%lld chunks): ratio %.2f; steady %.2f + %.2f: ratio %.2f\n",
                                 round, modeName(mode), helper.voiceProcessing ? "true" : "false",
                                 helper.helperPerMinute, helper.serverPerMinute, helper.peakMb,
                                 static_cast<long long>(helper.chunks), ratio, helper.steadyHelperPerMinute,
                                 helper.steadyServerPerMinute, steadyRatio);
                    const std::string name = modeName(mode);
                    sums["ratio_" + name] += ratio;
                    sums["steady_ratio_" + name] += steadyRatio;
                    sums["helper_cpu_s_per_min_" + name] += helper.helperPerMinute;
                    sums["server_cpu_s_per_min_" + name] += helper.serverPerMinute;
                    peaks["peak_rss_mb_" + name] = std::max(peaks["peak_rss_mb_" + name], helper.peakMb);
                    sums["voice_processing_" + name] += helper.voiceProcessing ? 1 : 0;
                }
                sums["ffmpeg_cpu_s_per_min"] += ffmpeg.ffmpegPerMinute;
                sums["ffmpeg_server_cpu_s_per_min"] += ffmpeg.serverPerMinute;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            state.SkipWithError("a live recording failed");
            break;
        }
        // Means over the rounds; the peak is the largest of them.
        for (const auto& [name, sum] : sums) state.counters[name] = sum / rounds;
        for (const auto& [name, peak] : peaks) state.counters[name] = peak;
    }
}
BENCHMARK(BM_LiveRatio)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
