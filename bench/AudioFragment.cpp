// Chooses the capture streams' fragment size: for each size, a microphone stream and the speakers'
// monitor stream record together on a private PulseAudio daemon for a few seconds, as the recorder's two
// captures do. Reported per size:
//   server_cpu_pct  the daemon's CPU time over the run, percent of one core
//   skew_pp_ms      peak-to-peak of (microphone samples - monitor samples) seen at each arrival: how much
//                   of the echo canceller's 100 ms reference lead the arrival pattern can eat
//   granted_fragment_ms  what the server granted
//   resyncs         how often the recorder's echo-canceller pairing (EchoCanceller::kInitialReadLag
//                   behind the newest reference sample, at most kMaxReadLag) would have to resynchronise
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

struct Pairing {
    std::mutex mutex;
    int64_t mic = 0, ref = 0;
    int64_t minSkew = INT64_MAX, maxSkew = INT64_MIN;
    std::optional<int64_t> read;
    int resyncs = 0;
    bool measuring = false;
    void onMic(size_t n) {
        std::lock_guard<std::mutex> g(mutex);
        mic += int64_t(n);
        if (!measuring) return;
        minSkew = std::min(minSkew, mic - ref);
        maxSkew = std::max(maxSkew, mic - ref);
        const int64_t start = read.value_or(ref - EchoCanceller::kInitialReadLag);
        const int64_t end = start + int64_t(n);
        const int64_t lag = ref - end;
        if (lag >= 0 && lag <= EchoCanceller::kMaxReadLag) {
            read = end;
        } else {
            if (read) ++resyncs;
            read = ref - EchoCanceller::kInitialReadLag;
        }
    }
    void onRef(size_t n) {
        std::lock_guard<std::mutex> g(mutex);
        ref += int64_t(n);
        if (measuring) {
            minSkew = std::min(minSkew, mic - ref);
            maxSkew = std::max(maxSkew, mic - ref);
        }
    }
};

void BM_CaptureFragment(benchmark::State& state) {
    const auto fragmentMs = static_cast<uint32_t>(state.range(0));
    rig();
    for (auto _ : state) {
        auto connection = PulseConnection::connect("fragment-bench");
        Pairing pairing;
        PulseRecordStream mic(connection, {"bench mic", "mic", 16000, 1, "", fragmentMs});
        PulseRecordStream ref(connection, {"bench monitor", "speakers.monitor", 16000, 2, "", fragmentMs});
        mic.setHandlers([&](const float*, size_t n) { pairing.onMic(n); }, nullptr, nullptr);
        ref.setHandlers([&](const float*, size_t n) { pairing.onRef(n); }, nullptr, nullptr);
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
        state.counters["resyncs"] = pairing.resyncs;
        state.counters["granted_fragment_ms"] = double(mic.grantedFragmentBytes()) / 4 / 16;
    }
}

}  // namespace

// 0: no fragment size asked for (the server's default).
BENCHMARK(BM_CaptureFragment)->Arg(0)->Arg(10)->Arg(20)->Arg(30)->Arg(40)->Arg(50)->Arg(85)->Arg(100)->Arg(200)->Iterations(1)
    ->Unit(benchmark::kSecond);
