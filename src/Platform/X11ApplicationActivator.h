#pragma once
// Activates an application's window through the X11 window manager (EWMH): the window is one of the
// manager's client windows whose _NET_WM_PID is the application's process, and the request is the
// _NET_ACTIVE_WINDOW client message to the root window, sent as a pager would (the user asked for it).
//
// Without a display (no DISPLAY, as in a pure Wayland session), with a display that cannot be reached,
// without an EWMH window manager, or without a window of that process, activate() reports false. Each
// call opens its own short connection: calls are rare (a click) and any thread may make them.
#include <optional>
#include <string>

#include "Platform/ApplicationActivator.h"

namespace pill {

class X11ApplicationActivator final : public ApplicationActivator {
public:
    // The display to use, as DISPLAY names it; empty means there is none.
    explicit X11ApplicationActivator(std::string displayName) : displayName_(std::move(displayName)) {}
    // Over the process's DISPLAY.
    static X11ApplicationActivator forEnvironment();

    bool isActive(int pid) override;
    bool activate(int pid) override;

private:
    std::string displayName_;
};

}  // namespace pill
