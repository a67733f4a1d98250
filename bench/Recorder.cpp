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

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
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

void BM_Road(benchmark::State& state) {
    const Minute& audio = minute();
    auto root = scratchRoot() / ("pill-bench-recorder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ManualClock clock;
    InMemoryUserDefaults defaults;
    defaults.set("recording.noiseSuppression", "medium");
    LocalStoreDatabase database((root / "pendrik.db").string());
    ChunkWriter writer(root / "audio-chunks");
    auto captures = std::make_shared<ScriptedCaptureFactory>();
    auto recorder = SessionRecorder::create({database, writer,
                                             [] { return std::make_unique<SileroVad>(std::filesystem::path(PILL_RESOURCE_DIR)); },
                                             captures, captures, clock, &defaults, false, [](std::string_view) {}});
    int64_t chunks = 0;
    int session = 0;
    double queueCpuSeconds = 0;  // CPU time of the recorder's own thread, where the whole road runs
    auto queueCpu = [&] {
        return recorder->queue().syncValue<double>([] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        });
    };
    for (auto _ : state) {
        double cpuBefore = queueCpu();
        SessionRecorder::StartOptions options;
        options.localSessionId = "bench-" + std::to_string(++session);
        options.workspaceId = "w";
        options.userOid = "u";
        options.systemAudio = true;
        std::promise<void> started;
        recorder->start(options, [&](auto) { started.set_value(); });
        started.get_future().wait();
        auto mic = captures->lastMicrophone();
        auto system = captures->lastSystemAudio();
        for (size_t at = 0; at < kMinute; at += kBuffer) {
            system->deliver(std::span<const int16_t>(audio.far.data() + at, kBuffer));
            mic->deliver(std::span<const int16_t>(audio.near.data() + at, kBuffer));
            // Taken in every 4 s of audio (the inbox holds 36 s), as the 10 ms poll would in a busy queue.
            if ((at / kBuffer) % 64 == 63) recorder->queue().sync([r = recorder.get()] { r->takeCaptureBuffers(); });
        }
        recorder->queue().sync([r = recorder.get()] { r->takeCaptureBuffers(); });
        std::promise<int64_t> stopped;
        recorder->stop(std::nullopt, [&](auto r) {
            stopped.set_value(std::get<SessionRecorder::StopResult>(r).chunkCount);
        });
        chunks += stopped.get_future().get();
        queueCpuSeconds += queueCpu() - cpuBefore;
    }
    reportRealTime(state);
    state.counters["queueCpuMsPerMinute"] = queueCpuSeconds * 1000.0 / static_cast<double>(state.iterations());
    state.counters["chunksPerMinute"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
    if (chunks == 0) state.SkipWithError("no chunk stored: the road lost the audio");
    recorder.reset();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_Road)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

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
