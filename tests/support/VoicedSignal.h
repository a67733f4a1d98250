#pragma once
// A deterministic speech-like test signal at 16 kHz: a voiced source (a gliding fundamental around 120 Hz
// with falling harmonics) shaped into syllables by a slow envelope, with a little noise. Peaks stay near
// half of full scale.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pill::test {

std::vector<int16_t> voicedSignal(size_t samples, uint32_t seed = 1);

}  // namespace pill::test
