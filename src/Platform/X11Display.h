#pragma once
// Whether the X server that DISPLAY names can be reached, asked before any toolkit touches it: Qt ends the
// process when its platform cannot connect, and the helper must run on without a display (over SSH, in a
// service, in a pure Wayland session, or when the X server is gone).
//
// A short connection of its own is opened and closed again. Any thread.
#include <optional>
#include <string>

namespace pill {

struct X11Display {
    bool reachable = false;
    std::string name;    // as DISPLAY gave it
    std::string reason;  // why not, when it is not reachable

    // `display` is the value of DISPLAY (nothing when it is unset).
    static X11Display check(const std::optional<std::string>& display);
    // Over the process's DISPLAY.
    static X11Display fromEnvironment();
};

}  // namespace pill
