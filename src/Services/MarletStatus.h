#pragma once
// The host's recording status after normalisation, and the reading of the host's free-form status text.
// Pure functions: any thread.
#include <string_view>

namespace pill {

enum class MarletStatus {
    ready,
    recording,
    recordingPaused,
    initializing,
    analyzing,
    recordingStopped,
    outputGenerated,
    analyzingFailed,
    notStarted,
    paused,
};

// Trims white space and line ends, upper-cases, turns every "-" into "_" and maps the known spellings;
// anything else, the empty text included, is `ready`. Never gives `paused`.
MarletStatus normalizeMarletStatus(std::string_view text);

}  // namespace pill
