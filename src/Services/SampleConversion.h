#pragma once
// The project's one float <-> 16-bit sample conversion.
//
// Unit-scale floats are [-1, 1] (sample / 32768 in; x 32767, rounded and clamped out). NaN becomes 0 and
// infinities clamp, so no invalid value ever reaches stored audio.
#include <cmath>
#include <cstdint>

namespace pill {

inline float int16ToUnit(int16_t s) { return static_cast<float>(s) / 32768.0f; }

// A unit-scale float fit for a processor: NaN becomes 0, an infinity full scale, anything else stays.
inline float finiteUnit(float v) {
    if (std::isnan(v)) return 0.0f;
    if (std::isinf(v)) return std::copysign(1.0f, v);
    return v;
}

// Rounds and saturates a 16-bit-scale float; NaN gives 0.
inline int16_t saturateToInt16(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(std::round(v));  // halves away from zero
}

inline int16_t unitToInt16(float v) {
    if (std::isnan(v)) return 0;
    return saturateToInt16(v * 32767.0f);
}

}  // namespace pill
