// Storage costs: MP3 encoding of speech in multiples of real time, and one chunk's file write plus its row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Services/Recording/ChunkWriter.h"
#include "Services/Recording/LocalStoreDatabase.h"
#include "Services/Recording/Mp3Encoder.h"
#include "support/TempDir.h"
#include "support/VoicedSignal.h"

using namespace pill;

namespace {

constexpr size_t kRate = 16000;
constexpr size_t kSpeechSamples = 10 * kRate;

// Ten seconds of espeak-ng speech at 16 kHz (resampled by sox), repeated to length; a synthetic voiced
// signal when either tool is missing.
const std::vector<int16_t>& speech() {
    static const std::vector<int16_t> samples = [] {
        std::vector<int16_t> out;
        const char* command =
            "espeak-ng --stdout -s 150 'The meeting starts with the quarterly numbers. Revenue grew in every "
            "region, and the team expects the new product to ship before the end of the year.' 2>/dev/null | "
            "sox -q -t wav - -t raw -r 16000 -c 1 -e signed-integer -b 16 - 2>/dev/null";
        if (FILE* pipe = popen(command, "r")) {
            int16_t buffer[4096];
            size_t n = 0;
            while ((n = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
            pclose(pipe);
        }
        if (out.size() < kRate) {
            std::fprintf(stderr, "espeak-ng or sox unavailable: using a synthetic voiced signal\n");
            return test::voicedSignal(kSpeechSamples);
        }
        std::vector<int16_t> looped(kSpeechSamples);
        for (size_t i = 0; i < looped.size(); ++i) looped[i] = out[i % out.size()];
        return looped;
    }();
    return samples;
}

void BM_Mp3EncodeTenSecondsOfSpeech(benchmark::State& state) {
    const std::vector<int16_t>& pcm = speech();
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> mp3 = Mp3Encoder::encodeChunk(pcm);
        bytes = mp3.size();
        benchmark::DoNotOptimize(mp3.data());
    }
    // Seconds of audio encoded per second of work: the real-time factor.
    state.counters["xRealTime"] =
        benchmark::Counter(double(pcm.size()) / kRate * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["mp3Bytes"] = double(bytes);
}
BENCHMARK(BM_Mp3EncodeTenSecondsOfSpeech)->Unit(benchmark::kMillisecond);

// One stored chunk as the recorder stores it: the 10 s chunk's MP3 written atomically (synced), then its row.
void BM_ChunkWriteAndRowInsert(benchmark::State& state) {
    test::TempDir dir;
    ChunkWriter writer(dir / "audio-chunks");
    LocalStoreDatabase store((dir / "pendrik.db").string());
    store.insertSession("bench", "w", "u", 0);
    const std::vector<uint8_t> mp3 = Mp3Encoder::encodeChunk(speech());
    int64_t serial = 0;
    for (auto _ : state) {
        ++serial;
        writer.write("bench", serial, mp3);
        store.insertChunk("chunk-" + std::to_string(serial), "bench", serial, std::to_string(serial) + ".mp3",
                          serial);
    }
    state.counters["chunkBytes"] = double(mp3.size());
}
BENCHMARK(BM_ChunkWriteAndRowInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves apart. The I/O benchmarks report wall time: fsync and the WAL write wait on the disk.
void BM_ChunkWriteOnly(benchmark::State& state) {
    test::TempDir dir;
    ChunkWriter writer(dir / "audio-chunks");
    const std::vector<uint8_t> mp3 = Mp3Encoder::encodeChunk(speech());
    int64_t serial = 0;
    for (auto _ : state) writer.write("bench", ++serial, mp3);
}
BENCHMARK(BM_ChunkWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RowInsertOnly(benchmark::State& state) {
    test::TempDir dir;
    LocalStoreDatabase store((dir / "pendrik.db").string());
    store.insertSession("bench", "w", "u", 0);
    int64_t serial = 0;
    for (auto _ : state) {
        ++serial;
        store.insertChunk("chunk-" + std::to_string(serial), "bench", serial, std::to_string(serial) + ".mp3",
                          serial);
    }
}
BENCHMARK(BM_RowInsertOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
