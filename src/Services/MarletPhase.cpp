/*
 * Renders a phase as one line of log text, choosing the wording by kind.
 */
#include "Services/MarletPhase.h"

#include "Services/LogText.h"

namespace pill {

std::string MarletPhase::logText() const {
    switch (kind_) {
        case Kind::recording: return "recording(isPaused: " + boolText(isPaused_) + ")";
        case Kind::error: return "error(message: " + value_.value_or("nil") + ")";
        case Kind::completed: return "completed(transactionId: " + value_.value_or("nil") + ")";
        case Kind::idle: return "idle";
        case Kind::processing: return "processing";
    }
    // Reached only if kind_ holds no listed enumerator; every path must return a string.
    return "idle";
}

}  // namespace pill
