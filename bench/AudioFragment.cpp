// Chooses the capture streams' fragment sizes: for each pair of sizes, a microphone stream and the
// speakers' monitor stream record together on a private PulseAudio daemon for a few seconds, as the
// recorder's two captures do. Reported per pair:
//   server_cpu_pct  the daemon's CPU time over the run, percent of one core
//   skew_pp_ms      peak-to-peak of (microphone samples - monitor samples) seen at each arrival
//   granted_mic_fragment_ms, granted_reference_fragment_ms  what the server granted
//   resyncs         how often the recorder's echo-canceller pairing, seated by the buffers' arrival times,
//                   had to resynchronise
// Run by hand: build/bench/bench_AudioFragment (needs pulseaudio).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/PulseConnection.h"
#include "Platform/PulseRecordStream.h"
#include "Services/Recording/EchoCanceller.h"
#include "support/ProcStat.h"
#include "support/PulseRig.h"

using namespace pill;

namespace {

test::PulseRig& rig() {
    static auto* instance = new test::PulseRig();
    return *instance;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The recorder's pairing of the two streams (its echo canceller without AEC3), fed as the buffers arrive.
struct Pairing {
    std::mutex mutex;
    EchoCanceller canceller{[]() -> std::unique_ptr<AecEngine> { return nullptr; }};
    int64_t mic = 0, ref = 0;
    int64_t minSkew = INT64_MAX, maxSkew = INT64_MIN;
    uint64_t resyncsBefore = 0;
    bool measuring = false;
    void skew() {
        if (!measuring) return;
        minSkew = std::min(minSkew, mic - ref);
        maxSkew = std::max(maxSkew, mic - ref);
    }
    void onMic(const float* samples, size_t n) {
        std::lock_guard<std::mutex> g(mutex);
        mic += int64_t(n);
        canceller.process(std::span<const float>(samples, n), nowMs());
        skew();
    }
    void onRef(const float* samples, size_t n) {
        std::lock_guard<std::mutex> g(mutex);
        ref += int64_t(n);
        canceller.addReference(std::span<const float>(samples, n), nowMs());
        skew();
    }
};

void BM_CaptureFragment(benchmark::State& state) {
    const auto micFragmentMs = static_cast<uint32_t>(state.range(0));
    const auto referenceFragmentMs = static_cast<uint32_t>(state.range(1));
    rig();
    for (auto _ : state) {
        auto connection = PulseConnection::connect("fragment-bench");
        Pairing pairing;
        PulseRecordStream mic(connection, {"bench mic", "mic", 16000, 1, "", micFragmentMs});
        PulseRecordStream ref(connection, {"bench monitor", "speakers.monitor", 16000, 2, "", referenceFragmentMs});
        mic.setHandlers([&](const float* samples, size_t n) { pairing.onMic(samples, n); }, nullptr, nullptr);
        ref.setHandlers([&](const float* samples, size_t n) { pairing.onRef(samples, n); }, nullptr, nullptr);
        ref.start();
        mic.start();
        // Both flowing (an idle monitor can take a while to start).
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard<std::mutex> g(pairing.mutex);
                if (pairing.mic > 16000 && pairing.ref > 16000) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            std::lock_guard<std::mutex> g(pairing.mutex);
            pairing.measuring = true;
            pairing.resyncsBefore = pairing.canceller.resyncs();
        }
        const double cpu0 = test::cpuSeconds(rig().daemonPid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(8));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = test::cpuSeconds(rig().daemonPid()) - cpu0;
        mic.stop();
        ref.stop();
        std::lock_guard<std::mutex> g(pairing.mutex);
        state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
        state.counters["skew_pp_ms"] = double(pairing.maxSkew - pairing.minSkew) / 16.0;
        state.counters["resyncs"] = double(pairing.canceller.resyncs() - pairing.resyncsBefore);
        state.counters["granted_mic_fragment_ms"] = double(mic.grantedFragmentBytes()) / 4 / 16;
        state.counters["granted_reference_fragment_ms"] = double(ref.grantedFragmentBytes()) / 4 / 16;
    }
}

}  // namespace

// The microphone's fragment, then the system audio's; 0: no fragment size asked for (the server's default).
BENCHMARK(BM_CaptureFragment)
    ->Args({0, 0})->Args({10, 10})->Args({20, 20})->Args({40, 40})->Args({50, 50})->Args({100, 100})
    ->Args({100, 200})->Args({200, 200})->Iterations(1)
    ->Unit(benchmark::kSecond);
