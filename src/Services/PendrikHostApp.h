#pragma once
// Where the host application is installed and how its running copies are recognised.
//
// Both are settings (HostApplication), read once at start-up. A running copy of the host is an
// application whose executable lies under the installation folder, or whose id is the host's id.
// A plain value: any thread.
#include <string>
#include <vector>

#include "Platform/ProcessExecutables.h"
#include "Platform/RunningApplications.h"
#include "Platform/UserDefaults.h"

namespace pill {

struct PendrikHostApp {
    std::string applicationPath = "/opt/Pendrik";
    std::string applicationId = "pendrik";

    static PendrikHostApp fromDefaults(const UserDefaults& defaults);

    // Whether a file or folder exists at the installation path.
    bool isInstalled() const;
    // Whether `executable` is the installation path itself or lies below it.
    bool holdsExecutable(const std::string& executable) const;
    // The running copies, in ascending pid order, each once.
    std::vector<RunningApplication> running(const RunningApplications& applications,
                                            const std::vector<ProcessExecutable>& processes) const;
};

}  // namespace pill
