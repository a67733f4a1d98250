#pragma once
// Whether the helper may record system audio.
//
// On Linux there is no separate permission and no prompt: system audio can be recorded when an audio
// server with a default output (and its monitor) is reachable, and is then "authorized"; without one it
// is "unsupported", as on systems that lack the capture interfaces. Safe from any thread (each call asks
// the server; never on an audio thread).
#include <string>

namespace pill {

struct SystemAudioPermission {
    enum class Status { granted, denied, undecided };

    // A server with a default output's monitor is reachable.
    static bool supported();
    // Granted: nothing is asked of the user. Only meaningful while supported().
    static Status status() { return Status::granted; }
    // Nothing to ask: never undecided.
    static void requestIfUndecided() {}
    // The host's text: "authorized" when supported, "unsupported" otherwise.
    static std::string hostStatus();
};

}  // namespace pill
