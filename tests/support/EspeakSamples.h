#pragma once
// Speech made by espeak-ng, resampled by sox to 16 kHz mono, as floats in [-1, 1].
#include <string>
#include <vector>

namespace pill::test {

// Throws std::runtime_error when a tool fails. `voice` is an espeak-ng voice ("en", "en+f3"...), `pitch`
// 0-99, `wordsPerMinute` the speaking rate.
std::vector<float> espeakSamples(const std::string& text, const std::string& voice = "en", int pitch = 50,
                                 int wordsPerMinute = 175);

}  // namespace pill::test
