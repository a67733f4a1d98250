#pragma once
// Brings another application's windows to the front, as the user's click on the overlay asks for.
// Implementations are thread-safe and never wait long.
namespace pill {

class ApplicationActivator {
public:
    virtual ~ApplicationActivator() = default;
    // Whether the window that has the focus belongs to that process (false when that cannot be known).
    virtual bool isActive(int pid) = 0;
    // Asks the desktop to activate a window of that process. False when it cannot be asked: no display,
    // a session without the window-manager protocol, or no window of that process.
    virtual bool activate(int pid) = 0;
};

}  // namespace pill
