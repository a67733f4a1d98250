/*
 * Shells out to espeak-ng and sox to make WAV files in the caller's folder, and measures the level
 * of samples already in memory. The file makers run their tools one after the other and return the
 * path of the last output; intermediate files stay in the folder.
 */
#include "RigAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace pill::test {

namespace {

// The tool's output is discarded, so the exception carries only the command, which can be rerun by
// hand.
void runOrThrow(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Quotes keep spaces in a path together for the shell; the path itself must contain no single
// quote.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::filesystem::path makeSpeechWav(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& text, double gainDb, int leadSilenceMs,
                                    const std::string& voice) {
    const auto raw = folder / (name + "-espeak.wav");
    const auto out = folder / (name + ".wav");
    runOrThrow("espeak-ng -v " + voice + " -s 150 -w " + q(raw) + " '" + text + "'");
    runOrThrow("sox " + q(raw) + " -r 48000 -c 1 -b 16 " + q(out) + " pad " + std::to_string(leadSilenceMs / 1000.0) +
               " 0 gain " + std::to_string(gainDb));
    return out;
}

std::filesystem::path makeRightOnlyStereo(const std::filesystem::path& folder, const std::filesystem::path& mono) {
    const auto out = folder / (mono.stem().string() + "-right.wav");
    // In sox's remix, 0 is a silent output channel and 1 is the first input channel.
    runOrThrow("sox " + q(mono) + " -c 2 " + q(out) + " remix 0 1");
    return out;
}

double rmsDb(const std::vector<int16_t>& samples) {
    if (samples.empty()) return -200;
    double sum = 0;
    for (int16_t s : samples) sum += double(s) * s;
    // Dividing by full scale squared puts 0 dB at full scale: samples all at 16384 give 0.25,
    // about -6 dB.
    const double mean = sum / samples.size() / (32768.0 * 32768.0);
    return mean > 0 ? 10 * std::log10(mean) : -200;
}

double loudestWindowDb(const std::vector<int16_t>& samples, int windowMs) {
    // 16 samples per millisecond: 500 ms is 8000 samples, moved on 2000 at a time. `windowMs` must
    // be positive, or the step is 0 and the loop never ends.
    const size_t window = size_t(16) * windowMs;
    if (samples.size() < window) return rmsDb(samples);
    double best = -200;
    for (size_t start = 0; start + window <= samples.size(); start += window / 4) {
        best = std::max(best, rmsDb(std::vector<int16_t>(samples.begin() + start, samples.begin() + start + window)));
    }
    return best;
}

}  // namespace pill::test
