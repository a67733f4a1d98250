#pragma once
// Whether the X server that DISPLAY names can be reached, asked before any toolkit touches it: Qt ends the
// process when its platform cannot connect, and the helper must run on without a display (over SSH, in a
// service, in a pure Wayland session, or when the X server is gone).
//
// A short connection of its own is opened and closed again. A server that takes the connection and does not
// answer within the wait counts as unreachable. Any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Clock.h"

namespace pill {

struct X11Display {
    bool reachable = false;
    std::string name;    // as DISPLAY gave it
    std::string reason;  // why not, when it is not reachable

    // How long a server has to answer the connection.
    static constexpr int64_t kAnswerWaitMs = 2000;

    // `display` is the value of DISPLAY (nothing when it is unset).
    static X11Display check(const std::optional<std::string>& display, Clock& clock = Clock::system(),
                            int64_t answerWaitMs = kAnswerWaitMs);
    // Over the process's DISPLAY.
    static X11Display fromEnvironment();
};

}  // namespace pill
