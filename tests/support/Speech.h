#pragma once
// Real speech for tests and benchmarks: a sentence spoken by espeak-ng, resampled by sox to the
// pipeline's format (16 kHz mono signed 16-bit). Made once per text per process and cached.
#include <cstdint>
#include <string>
#include <vector>

namespace pill::test {

inline constexpr const char* defaultSpeechText =
    "Good morning everyone. Let us start with the budget for the next quarter, "
    "then we will talk about the release plan and who takes which task.";

// Throws std::runtime_error naming the tool when espeak-ng or sox fails or is missing.
const std::vector<int16_t>& spokenSpeech(const std::string& text = defaultSpeechText);

// Runs a program (looked up in PATH, no shell) with its output to /dev/null; returns its exit status,
// or -1 when it could not be started or did not exit normally.
int runQuietly(const std::vector<std::string>& argv);

}  // namespace pill::test
