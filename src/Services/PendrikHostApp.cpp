/*
 * Recognises the host application by its installation path and its id. Running copies are gathered
 * from two sources, the applications registered under the id and the processes whose executable
 * lies in the installation folder, and merged by pid.
 */
#include "Services/PendrikHostApp.h"

#include <algorithm>
#include <sys/stat.h>

#include "Services/HostApplication.h"

namespace pill {

PendrikHostApp PendrikHostApp::fromDefaults(const UserDefaults& defaults) {
    return PendrikHostApp{HostApplication::path(defaults), HostApplication::bundleIdentifier(defaults)};
}

bool PendrikHostApp::isInstalled() const {
    struct stat info;
    // stat() follows links, so a link whose target is gone counts as not installed.
    return ::stat(applicationPath.c_str(), &info) == 0;
}

bool PendrikHostApp::holdsExecutable(const std::string& executable) const {
    std::string folder = applicationPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || executable.empty()) return false;
    if (executable == folder) return true;
    // The closing slash makes the match stop at a folder boundary: "/opt/Pendrik/bin/app" matches
    // "/opt/Pendrik", but "/opt/Pendrik2/app" does not. The comparison is textual; links are not
    // resolved.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return executable.compare(0, prefix.size(), prefix) == 0;
}

std::vector<RunningApplication> PendrikHostApp::running(const RunningApplications& applications,
                                                        const std::vector<ProcessExecutable>& processes) const {
    std::vector<RunningApplication> found = applications.withBundleIdentifier(applicationId);
    for (const auto& process : processes) {
        if (!holdsExecutable(process.path)) continue;
        // A copy already found by its id is skipped, so no pid is listed twice.
        if (std::any_of(found.begin(), found.end(), [&](const auto& a) { return a.pid == process.pid; })) continue;
        // Asked again so that a process that has just ended (or is a zombie) does not count.
        if (auto application = applications.withProcessIdentifier(process.pid)) found.push_back(*application);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace pill
