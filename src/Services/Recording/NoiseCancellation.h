#pragma once
// The user's noise-suppression setting ("none", "medium" or "high") and the values the recorder derives
// from it. Stored as its raw value at "recording.noiseSuppression" in the user defaults; a missing or
// unrecognised value means "none". Equality and hashing follow the raw value.
//
// An immutable value: any thread.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "Platform/UserDefaults.h"

namespace pill {

class NoiseCancellation {
public:
    enum Case { noNoiseCancellation, mediumNoiseCancellation, aggressiveNoiseCancellation };

    // Closed range of levels in dBFS.
    struct DbRange {
        float lower;
        float upper;
        bool operator==(const DbRange&) const = default;
    };

    static constexpr std::string_view kDefaultsKey = "recording.noiseSuppression";

    constexpr NoiseCancellation(Case value) : value_(value) {}  // NOLINT: a case converts implicitly

    // Exact, case-sensitive match of a raw value.
    static std::optional<NoiseCancellation> fromRawValue(std::string_view raw);
    static constexpr std::array<Case, 3> allCases() {
        return {noNoiseCancellation, mediumNoiseCancellation, aggressiveNoiseCancellation};
    }

    static NoiseCancellation saved(const UserDefaults& defaults);
    static void save(NoiseCancellation level, UserDefaults& defaults);

    Case value() const { return value_; }
    std::string_view rawValue() const;
    // Whether the merged processor suppresses noise.
    bool removesNoise() const { return value_ != noNoiseCancellation; }
    // A processed frame whose system-audio level reaches this counts as speech.
    float speechFloorRms() const { return value_ == aggressiveNoiseCancellation ? 0.01f : 0.00316f; }
    // The bounds of the microphone's noise-floor threshold.
    DbRange micThresholdLimitsDb() const {
        return value_ == aggressiveNoiseCancellation ? DbRange{-40.0f, -40.0f} : DbRange{-70.0f, -35.0f};
    }

    bool operator==(const NoiseCancellation&) const = default;

private:
    Case value_;
};

}  // namespace pill

template <>
struct std::hash<pill::NoiseCancellation> {
    std::size_t operator()(const pill::NoiseCancellation& level) const noexcept {
        return std::hash<std::string_view>{}(level.rawValue());
    }
};
