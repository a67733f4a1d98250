/*
 * Answers both lookups straight from the process list, keeping no state between calls. One helper
 * builds each result from a pid and an executable path, so "/usr/bin/foo" is known as "foo"
 * whichever way it is asked for.
 */
#include "Platform/ExecutableNameApplications.h"

#include "Platform/ProcessExecutables.h"

namespace pill {

namespace {

RunningApplication applicationOf(int pid, const std::string& executable) {
    const auto slash = executable.rfind('/');
    const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    return RunningApplication{pid, name, name, executable};
}

}  // namespace

std::optional<RunningApplication> ExecutableNameApplications::withProcessIdentifier(int pid) const {
    // A zombie's executable can no longer be read, so it is not running here either.
    std::string executable = processExecutable(pid);
    if (executable.empty()) return std::nullopt;
    return applicationOf(pid, executable);
}

// Several processes may run the same program, so each match is returned; none gives an empty list.
std::vector<RunningApplication> ExecutableNameApplications::withBundleIdentifier(const std::string& id) const {
    std::vector<RunningApplication> out;
    for (const auto& process : listProcessExecutables()) {
        auto application = applicationOf(process.pid, process.path);
        if (application.bundleIdentifier == id) out.push_back(std::move(application));
    }
    return out;
}

}  // namespace pill
