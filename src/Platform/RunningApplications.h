#pragma once
// The applications running in this user's session, looked up by process id or by application id: what the
// microphone monitor needs to name who records, and what the overlay decision needs to find the host.
//
// On Linux an "application" is a process seen through /proc: its id is the desktop-entry id of its
// executable where one can be found, else the executable's file name; its name is the desktop entry's
// name, else absent. Implementations are thread-safe and never block for long (no server round trips).
#include <optional>
#include <string>
#include <vector>

namespace pill {

struct RunningApplication {
    int pid = 0;
    std::optional<std::string> bundleIdentifier;  // the application's id; absent when none can be found
    std::optional<std::string> localizedName;     // the name a user knows it by; absent when none
    std::string executablePath;                   // absolute, as /proc/<pid>/exe reads; empty when unreadable
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // The running application with that process id; nothing for a process that is gone or a zombie.
    virtual std::optional<RunningApplication> withProcessIdentifier(int pid) const = 0;
    // Every running application with exactly that id, in ascending pid order.
    virtual std::vector<RunningApplication> withBundleIdentifier(const std::string& id) const = 0;
};

}  // namespace pill
