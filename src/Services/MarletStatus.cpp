/*
 * Reads free-form status text by reducing it to one canonical spelling and looking that up in a
 * fixed table, where several spellings can share a status.
 */
#include "Services/MarletStatus.h"

#include <string>
#include <utility>

#include "Services/TextTrim.h"

namespace pill {

MarletStatus normalizeMarletStatus(std::string_view text) {
    std::string normalized(trimWhitespaceAndNewlines(text));
    // Only ASCII letters and hyphens change, so " in-progress\n" becomes "IN_PROGRESS" and
    // matches, while "in progress" keeps its inner space and ends up as ready.
    for (char& c : normalized) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '-') c = '_';
    }
    // Entries must be upper case with underscores, since the text is compared after that
    // conversion; a lower-case or hyphenated entry could never match.
    static const std::pair<const char*, MarletStatus> kSpellings[] = {
        {"NOT_STARTED", MarletStatus::notStarted},
        {"READY", MarletStatus::ready},
        {"PAUSED", MarletStatus::recordingPaused},
        {"RECORDING_PAUSED", MarletStatus::recordingPaused},
        {"RECORDING", MarletStatus::recording},
        {"RECORDING_STARTED", MarletStatus::recording},
        {"STARTED", MarletStatus::recording},
        {"IN_PROGRESS", MarletStatus::recording},
        {"RUNNING", MarletStatus::recording},
        {"RESUME", MarletStatus::recording},
        {"RECORDING_RESUMED", MarletStatus::recording},
        {"RECORDING_STOPPED", MarletStatus::recordingStopped},
        {"ANALYZING", MarletStatus::analyzing},
        {"ANALYSING", MarletStatus::analyzing},
        {"PROCESSING", MarletStatus::analyzing},
        {"OUTPUT_GENERATED", MarletStatus::outputGenerated},
        {"ANALYZING_FAILED", MarletStatus::analyzingFailed},
        {"INITIALIZING", MarletStatus::initializing},
    };
    for (const auto& [spelling, status] : kSpellings) {
        if (normalized == spelling) return status;
    }
    return MarletStatus::ready;
}

}  // namespace pill
