/*
 * Renders a presentation as one short text for logging, showing the carried value where the case
 * has one.
 */
#include "Services/OverlayPresentation.h"

namespace pill {

std::string OverlayPresentation::logText() const {
    switch (kind_) {
        case Kind::processed: return "processed(" + value_.value_or("nil") + ")";
        case Kind::error: return "error(" + value_.value_or("nil") + ")";
        case Kind::hidden: return "hidden";
        case Kind::prompt: return "prompt";
        case Kind::recording: return "recording";
        case Kind::processing: return "processing";
    }
    // Not reached for the listed kinds; without a default label the compiler can warn about an
    // unhandled one.
    return "hidden";
}

}  // namespace pill
