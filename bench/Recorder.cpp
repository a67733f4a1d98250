// The session recorder's whole audio road, fed from spoken speech through scripted captures as fast as it
// goes, against the libraries it runs measured alone on the same audio.
//
// Each benchmark handles one minute of audio per iteration (microphone and system audio, 1024-sample
// buffers, setting "medium" so the noise suppressor runs). "xRealTime" is audio seconds per wall second.
//   Road:     capture hop, echo canceller, filters, levellers, mix, merged processor, voice model, gate,
//             chunker, MP3 + file + row per chunk: start, feed, stop; with both ends talking, one of them,
//             or neither.
//   RoadPaced: the road at a live pace, a take at a time with the thread asleep in between.
//   RoadByMinute: one long session, minute by minute, against fresh sessions fed the same minute.
//   Aec3, NoiseSuppressor, VoiceModel, Lame: each library stage alone on the same minute.
//   VoiceModelAfterSleep, VoiceModelRunAfterSleep: the voice model after the thread slept, one block or a run.
// The road's own overhead is Road's time minus the sum of the four library times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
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

// Who talks during the minute: both ends (the microphone's sentence and the far end's, shifted), one of
// them with the other silent, or neither (digital silence on both streams).
enum class Talk { both, nearOnly, farOnly, neither };

const Minute& minute(Talk talk) {
    static const Minute silent{std::vector<int16_t>(kMinute, 0), std::vector<int16_t>(kMinute, 0)};
    static const Minute nearOnly{minute().near, silent.far};
    static const Minute farOnly{silent.near, minute().far};
    switch (talk) {
        case Talk::both: return minute();
        case Talk::nearOnly: return nearOnly;
        case Talk::farOnly: return farOnly;
        case Talk::neither: return silent;
    }
    return minute();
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
    std::filesystem::path root;
    ManualClock clock;
    InMemoryUserDefaults defaults;
    std::optional<LocalStoreDatabase> database;
    std::optional<ChunkWriter> writer;
    std::shared_ptr<ScriptedCaptureFactory> captures = std::make_shared<ScriptedCaptureFactory>();
    std::shared_ptr<SessionRecorder> recorder;
    int session = 0;

    explicit RoadRig(const std::string& name = "road")
        : root(scratchRoot() / ("pill-bench-" + name + "-" + std::to_string(::getpid()))) {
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
    // Feeds a minute of the session started last: `fragment` samples of each stream in turn, taken in every
    // `takeEvery` fragments; with `moveClock`, the clock moves with the audio so that the poll, level and
    // watchdog timers fire as they would live; with `livePace`, each fragment comes at its moment of real
    // time, the recorder's thread asleep in between.
    void feed(const Minute& audio, size_t fragment, size_t takeEvery, bool moveClock, bool livePace = false) {
        auto mic = captures->lastMicrophone();
        auto system = captures->lastSystemAudio();
        size_t count = 0;
        auto due = std::chrono::steady_clock::now();
        for (size_t at = 0; at + fragment <= kMinute; at += fragment) {
            if (livePace) {
                due += std::chrono::milliseconds(fragment / 16);
                std::this_thread::sleep_until(due);
            }
            system->deliver(std::span<const int16_t>(audio.far.data() + at, fragment));
            mic->deliver(std::span<const int16_t>(audio.near.data() + at, fragment));
            if (moveClock) clock.advance(static_cast<int64_t>(fragment / 16));
            if (++count % takeEvery == 0) take();
        }
        take();
    }
    int64_t stop() {
        std::promise<int64_t> stopped;
        recorder->stop(std::nullopt, [&](auto r) {
            stopped.set_value(std::get<SessionRecorder::StopResult>(r).chunkCount);
        });
        return stopped.get_future().get();
    }
};

void BM_Road(benchmark::State& state, Talk talk) {
    const Minute& audio = minute(talk);
    RoadRig rig;
    int64_t chunks = 0;
    double queueCpuSeconds = 0;
    for (auto _ : state) {
        double cpuBefore = rig.queueCpu();
        rig.start();
        // Taken in every 4 s of audio (the inbox holds 16 s), as the poll would in a busy queue.
        rig.feed(audio, kBuffer, 64, false);
        chunks += rig.stop();
        queueCpuSeconds += rig.queueCpu() - cpuBefore;
    }
    reportRealTime(state);
    state.counters["queueCpuMsPerMinute"] = queueCpuSeconds * 1000.0 / static_cast<double>(state.iterations());
    state.counters["chunksPerMinute"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
    if (chunks == 0 && talk != Talk::neither) state.SkipWithError("no chunk stored: the road lost the audio");
}
BENCHMARK_CAPTURE(BM_Road, bothTalk, Talk::both)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Road, nearTalks, Talk::nearOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Road, farTalks, Talk::farOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Road, silence, Talk::neither)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The road at a live pace: one minute of both ends talking, fed in takes of `takeMs` of each stream with
// the clock moving, each take at its moment of real time and the thread asleep in between, as a live
// recording runs. Against BM_Road/bothTalk (the same minute, fed as fast as it goes) it shows what running
// at that pace costs the road.
void BM_RoadPaced(benchmark::State& state) {
    const auto takeMs = static_cast<size_t>(state.range(0));
    const Minute& audio = minute();
    RoadRig rig("paced");
    double queueCpuSeconds = 0;
    for (auto _ : state) {
        rig.start();
        const double cpuBefore = rig.queueCpu();
        rig.feed(audio, takeMs * 16, 1, true, true);
        queueCpuSeconds += rig.queueCpu() - cpuBefore;
        rig.stop();
    }
    state.counters["queueCpuMsPerMinute"] = queueCpuSeconds * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RoadPaced)->Arg(192)->Arg(384)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One long session fed as live captures feed it (200 ms fragments of each stream in turn, each pair taken
// in as it came, the clock moving with the audio), PILL_ROAD_MINUTES minutes long (default 60), every minute the
// same audio with both ends talking. Each of its minutes is followed by the same minute through a second
// recorder in a session of its own, so that each aged minute has a fresh one beside it under the same load
// of the machine: their ratio stays at 1 unless the long session accumulates something that costs. Prints
// both CPU times and the ratio for each minute, with the long session's store size.
void BM_RoadByMinute(benchmark::State& state) {
    const char* text = std::getenv("PILL_ROAD_MINUTES");
    const int minutes = text ? std::max(1, std::atoi(text)) : 60;
    constexpr size_t kFragment = 3200;
    constexpr size_t kTakeEvery = 1;
    const Minute& audio = minute();
    RoadRig aged("aged");
    RoadRig fresh("fresh");
    std::vector<double> agedMs;
    std::vector<double> ratios;
    int64_t chunks = 0;
    for (auto _ : state) {
        aged.start();
        for (int m = 1; m <= minutes; ++m) {
            double before = aged.queueCpu();
            aged.feed(audio, kFragment, kTakeEvery, true);
            const double agedSeconds = aged.queueCpu() - before;
            fresh.start();
            before = fresh.queueCpu();
            fresh.feed(audio, kFragment, kTakeEvery, true);
            const double freshSeconds = fresh.queueCpu() - before;
            fresh.stop();
            agedMs.push_back(agedSeconds * 1000.0);
            ratios.push_back(agedSeconds / freshSeconds);
            std::error_code ec;
            const auto db = std::filesystem::file_size(aged.root / "pendrik.db", ec);
            const auto wal = std::filesystem::file_size(aged.root / "pendrik.db-wal", ec);
            std::fprintf(stderr, "minute %3d  long session %7.1f ms  fresh session %7.1f ms  ratio %5.3f  db %ju B  wal %ju B\n",
                         m, agedSeconds * 1000.0, freshSeconds * 1000.0, ratios.back(), static_cast<uintmax_t>(db),
                         static_cast<uintmax_t>(wal));
        }
        chunks = aged.stop();
    }
    const size_t n = ratios.size();
    const size_t edge = std::min<size_t>(5, n);
    auto mean = [](const std::vector<double>& v, size_t from, size_t count) {
        double sum = 0;
        for (size_t i = from; i < from + count; ++i) sum += v[i];
        return sum / static_cast<double>(count);
    };
    state.counters["firstMinutesCpuMs"] = mean(agedMs, 0, edge);  // the long session's first five minutes
    state.counters["lastMinutesCpuMs"] = mean(agedMs, n - edge, edge);  // and its last five
    state.counters["firstMinutesRatio"] = mean(ratios, 0, edge);  // long / fresh, first five minutes
    state.counters["lastMinutesRatio"] = mean(ratios, n - edge, edge);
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

// One block of the voice model after the thread slept for the argument's milliseconds, as the recorder's
// thread sleeps between takes. On a machine where other work runs meanwhile, the block finds caches and
// predictors cold: compare the CPU time per block with the argument 0 (back to back).
void BM_VoiceModelAfterSleep(benchmark::State& state) {
    const Minute& audio = minute();
    auto near = unit(audio.near);
    SileroVad vad{std::filesystem::path(PILL_RESOURCE_DIR)};
    const auto gap = std::chrono::milliseconds(state.range(0));
    size_t at = 0;
    for (auto _ : state) {
        if (gap.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(gap);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(vad.process(std::span<const float>(near.data() + at, kBuffer)));
        at = at + 2 * kBuffer <= kMinute ? at + kBuffer : 0;
    }
}
BENCHMARK(BM_VoiceModelAfterSleep)->Arg(0)->Arg(2)->Arg(64)->Arg(200)->Unit(benchmark::kMicrosecond)->Iterations(100);

// Runs of the argument's blocks back to back after the thread slept for 64 ms, as the recorder runs the
// voice model over the frames gathered since its last run: the CPU time per block falls as the run grows,
// since only the first block of a run finds the caches cold.
void BM_VoiceModelRunAfterSleep(benchmark::State& state) {
    const Minute& audio = minute();
    auto near = unit(audio.near);
    SileroVad vad{std::filesystem::path(PILL_RESOURCE_DIR)};
    const auto run = static_cast<size_t>(state.range(0));
    size_t at = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(64));
        state.ResumeTiming();
        for (size_t k = 0; k < run; ++k) {
            benchmark::DoNotOptimize(vad.process(std::span<const float>(near.data() + at, kBuffer)));
            at = at + 2 * kBuffer <= kMinute ? at + kBuffer : 0;
        }
    }
    state.counters["cpuSecondsPerBlock"] = benchmark::Counter(static_cast<double>(state.iterations() * run),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceModelRunAfterSleep)->Arg(1)->Arg(3)->Arg(16)->Arg(32)->Iterations(60);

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
