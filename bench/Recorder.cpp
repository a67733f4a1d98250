// The session recorder's whole audio road, fed from spoken speech through scripted captures as fast as it
// goes, against the libraries it runs measured alone on the same audio.
//
// Each benchmark handles one minute of audio per iteration (microphone and system audio, 1024-sample
// buffers, setting "medium" so the noise suppressor runs). "xRealTime" is audio seconds per wall second.
//   Road:     capture hop, echo canceller, filters, levellers, mix, merged processor, voice model, gate,
//             chunker, MP3 + file + row per chunk: start, feed, stop.
//   Aec3, NoiseSuppressor, VoiceModel, Lame: each library stage alone on the same minute.
// The road's own overhead is Road's time minus the sum of the four library times.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "Services/Recording/ChunkWriter.h"
#include "Services/Recording/EchoCanceller.h"
#include "Services/Recording/LocalStoreDatabase.h"
#include "Services/Recording/MergedAudioProcessor.h"
#include "Services/Recording/Mp3Encoder.h"
#include "Services/Recording/SessionRecorder.h"
#include "Services/Recording/SileroVad.h"
#include "support/ScriptedCaptures.h"
#include "support/Speech.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;

namespace {

constexpr size_t kBuffer = 1024;
constexpr size_t kMinute = 938 * kBuffer;  // a minute of whole buffers (60.03 s)
constexpr double kMinuteSeconds = static_cast<double>(kMinute) / 16000.0;

// One minute of the spoken sentence (near end) and of the same sentence shifted (far end).
struct Minute {
    std::vector<int16_t> near;
    std::vector<int16_t> far;
};

const Minute& minute() {
    static const Minute m = [] {
        Minute out;
        const auto& speech = spokenSpeech();
        while (out.near.size() < kMinute) out.near.insert(out.near.end(), speech.begin(), speech.end());
        out.near.resize(kMinute);
        out.far.assign(out.near.begin() + 16000 * 3, out.near.end());
        out.far.insert(out.far.end(), out.near.begin(), out.near.begin() + 16000 * 3);
        return out;
    }();
    return m;
}

std::vector<float> unit(std::span<const int16_t> s) {
    std::vector<float> out(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32768.0f;
    return out;
}

void reportRealTime(benchmark::State& state) {
    state.counters["xRealTime"] =
        benchmark::Counter(kMinuteSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Chunk files on a memory file system when there is one, so the figure is the road's and not the disk's.
std::filesystem::path scratchRoot() {
    if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// The recorder with its store, chunk folder and scripted captures, on a manual clock, for benchmarks that
// run sessions through it.
struct RoadRig {
    std::filesystem::path root = scratchRoot() / ("pill-bench-recorder-" + std::to_string(::getpid()));
    ManualClock clock;
    InMemoryUserDefaults defaults;
    std::optional<LocalStoreDatabase> database;
    std::optional<ChunkWriter> writer;
    std::shared_ptr<ScriptedCaptureFactory> captures = std::make_shared<ScriptedCaptureFactory>();
    std::shared_ptr<SessionRecorder> recorder;
    int session = 0;

    RoadRig() {
        std::filesystem::create_directories(root);
        defaults.set("recording.noiseSuppression", "medium");
        database.emplace((root / "pendrik.db").string());
        writer.emplace(root / "audio-chunks");
        recorder = SessionRecorder::create(
            {*database, *writer,
             [] { return std::make_unique<SileroVad>(std::filesystem::path(PILL_RESOURCE_DIR)); }, captures,
             captures, clock, &defaults, false, [](std::string_view) {}});
        // Events are built and serialised on the recorder's thread, as the host link does with them.
        recorder->setOnEvent([](const std::string&, const nlohmann::json& payload) {
            benchmark::DoNotOptimize(payload.dump().size());
        });
    }
    ~RoadRig() {
        recorder.reset();
        database.reset();
        std::filesystem::remove_all(root);
    }

    // CPU time of the recorder's own thread, where the whole road runs.
    double queueCpu() {
        return recorder->queue().syncValue<double>([] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        });
    }
    void take() {
        recorder->queue().sync([r = recorder.get()] { r->takeCaptureBuffers(); });
    }
    void start() {
        SessionRecorder::StartOptions options;
        options.localSessionId = "bench-" + std::to_string(++session);
        options.workspaceId = "w";
        options.userOid = "u";
        options.systemAudio = true;
        std::promise<void> started;
        recorder->start(options, [&](auto) { started.set_value(); });
        started.get_future().wait();
    }
    int64_t stop() {
        std::promise<int64_t> stopped;
        recorder->stop(std::nullopt, [&](auto r) {
            stopped.set_value(std::get<SessionRecorder::StopResult>(r).chunkCount);
        });
        return stopped.get_future().get();
    }
};

void BM_Road(benchmark::State& state) {
    const Minute& audio = minute();
    RoadRig rig;
    int64_t chunks = 0;
    double queueCpuSeconds = 0;
    for (auto _ : state) {
        double cpuBefore = rig.queueCpu();
        rig.start();
        auto mic = rig.captures->lastMicrophone();
        auto system = rig.captures->lastSystemAudio();
        for (size_t at = 0; at < kMinute; at += kBuffer) {
            system->deliver(std::span<const int16_t>(audio.far.data() + at, kBuffer));
            mic->deliver(std::span<const int16_t>(audio.near.data() + at, kBuffer));
            // Taken in every 4 s of audio (the inbox holds 16 s), as the 10 ms poll would in a busy queue.
            if ((at / kBuffer) % 64 == 63) rig.take();
        }
        rig.take();
        chunks += rig.stop();
        queueCpuSeconds += rig.queueCpu() - cpuBefore;
    }
    reportRealTime(state);
    state.counters["queueCpuMsPerMinute"] = queueCpuSeconds * 1000.0 / static_cast<double>(state.iterations());
    state.counters["chunksPerMinute"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
    if (chunks == 0) state.SkipWithError("no chunk stored: the road lost the audio");
}
BENCHMARK(BM_Road)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One long session fed as live captures feed it: 40 ms fragments of each stream in turn, taken in every
// 200 ms while the clock moves with the audio, so that the poll, level and watchdog timers fire as they
// would. Every minute holds the same audio, so any change from minute to minute is something the road
// accumulates. Prints the recorder thread's CPU for each minute of audio (PILL_ROAD_MINUTES, default 60)
// with the store's size; under `valgrind --tool=callgrind` it also dumps the counts at the end of each
// minute ("minute N"), which gives instructions per minute, free of the machine's load.
void BM_RoadByMinute(benchmark::State& state) {
    const char* text = std::getenv("PILL_ROAD_MINUTES");
    const int minutes = text ? std::max(1, std::atoi(text)) : 60;
    constexpr size_t kFragment = 640;
    constexpr size_t kFragmentsPerMinute = 1500;
    static_assert(kFragment * kFragmentsPerMinute <= kMinute);
    const Minute& audio = minute();
    RoadRig rig;
    std::vector<double> perMinute;
    int64_t chunks = 0;
    for (auto _ : state) {
        rig.start();
        auto mic = rig.captures->lastMicrophone();
        auto system = rig.captures->lastSystemAudio();
        double before = rig.queueCpu();
        for (int m = 1; m <= minutes; ++m) {
            for (size_t f = 0; f < kFragmentsPerMinute; ++f) {
                system->deliver(std::span<const int16_t>(audio.far.data() + f * kFragment, kFragment));
                mic->deliver(std::span<const int16_t>(audio.near.data() + f * kFragment, kFragment));
                rig.clock.advance(40);
                if (f % 5 == 4) rig.take();
            }
            rig.take();
            const double now = rig.queueCpu();
            perMinute.push_back(now - before);
            before = now;
            CALLGRIND_DUMP_STATS_AT(("minute " + std::to_string(m)).c_str());
            std::error_code ec;
            const auto db = std::filesystem::file_size(rig.root / "pendrik.db", ec);
            const auto wal = std::filesystem::file_size(rig.root / "pendrik.db-wal", ec);
            std::fprintf(stderr, "minute %3d  recorder %7.1f ms  db %8ju B  wal %8ju B\n", m, perMinute.back() * 1000.0,
                         static_cast<uintmax_t>(db), static_cast<uintmax_t>(wal));
        }
        chunks = rig.stop();
    }
    const size_t n = perMinute.size();
    const size_t edge = std::min<size_t>(5, n);
    auto mean = [&](size_t from, size_t count) {
        double sum = 0;
        for (size_t i = from; i < from + count; ++i) sum += perMinute[i];
        return sum * 1000.0 / static_cast<double>(count);
    };
    state.counters["firstMinutesCpuMs"] = mean(0, edge);  // mean of the first five minutes
    state.counters["lastMinutesCpuMs"] = mean(n - edge, edge);  // mean of the last five
    state.counters["minutes"] = static_cast<double>(n);
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_RoadByMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Aec3(benchmark::State& state) {
    const Minute& audio = minute();
    auto near = unit(audio.near);
    auto far = unit(audio.far);
    EchoCanceller canceller;
    for (auto _ : state) {
        canceller.reset();
        for (size_t at = 0; at < kMinute; at += kBuffer) {
            canceller.addReference(std::span<const float>(far.data() + at, kBuffer));
            auto out = canceller.process(std::span<const float>(near.data() + at, kBuffer));
            benchmark::DoNotOptimize(out.mic.data());
        }
    }
    reportRealTime(state);
}
BENCHMARK(BM_Aec3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoiseSuppressor(benchmark::State& state) {
    const Minute& audio = minute();
    std::vector<float> mix(audio.near.begin(), audio.near.end());
    MergedAudioProcessor processor(NoiseCancellation::mediumNoiseCancellation);
    if (!processor.noiseSuppression()) state.SkipWithError("no noise suppressor in this build");
    for (auto _ : state) {
        processor.reset();
        for (size_t at = 0; at < kMinute; at += kBuffer) {
            auto block = processor.process(std::span<const float>(mix.data() + at, kBuffer));
            benchmark::DoNotOptimize(block.samples.data());
        }
    }
    reportRealTime(state);
}
BENCHMARK(BM_NoiseSuppressor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VoiceModel(benchmark::State& state) {
    const Minute& audio = minute();
    auto near = unit(audio.near);
    SileroVad vad{std::filesystem::path(PILL_RESOURCE_DIR)};
    for (auto _ : state) {
        vad.reset();
        for (size_t at = 0; at < kMinute; at += kBuffer) {
            benchmark::DoNotOptimize(vad.process(std::span<const float>(near.data() + at, kBuffer)));
        }
    }
    reportRealTime(state);
}
BENCHMARK(BM_VoiceModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole minute encoded as six 10 s chunks: an upper bound of what the road encodes (it keeps speech only).
void BM_Lame(benchmark::State& state) {
    const Minute& audio = minute();
    for (auto _ : state) {
        for (size_t at = 0; at + 160'000 <= kMinute; at += 160'000) {
            auto mp3 = Mp3Encoder::encodeChunk(std::span<const int16_t>(audio.near.data() + at, 160'000));
            benchmark::DoNotOptimize(mp3.data());
        }
    }
    reportRealTime(state);
}
BENCHMARK(BM_Lame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
