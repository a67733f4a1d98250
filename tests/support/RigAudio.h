#pragma once
// Test audio for the capture tests: speech made by espeak-ng (resampled and shaped by sox) and level
// measurements of captured 16 kHz mono s16 audio. Throws std::runtime_error when a tool fails.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pill::test {

// A mono 48 kHz s16 WAV of `text` spoken by espeak-ng, scaled by `gainDb`, with `leadSilenceMs` of
// silence before it (so that a recording started just before has the speech in the middle).
std::filesystem::path makeSpeechWav(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& text, double gainDb = 0, int leadSilenceMs = 300,
                                    const std::string& voice = "en");
// A stereo WAV with the left channel silent and `mono` on the right.
std::filesystem::path makeRightOnlyStereo(const std::filesystem::path& folder, const std::filesystem::path& mono);
// Mean power in dBFS of s16 samples (-200 for all zeros).
double rmsDb(const std::vector<int16_t>& samples);
// The loudest `windowMs` window's power in dBFS at 16 kHz.
double loudestWindowDb(const std::vector<int16_t>& samples, int windowMs = 500);

}  // namespace pill::test
