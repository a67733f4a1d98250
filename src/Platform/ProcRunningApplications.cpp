/*
 * Answers which processes run, by pid or by application id, from /proc and the index of desktop
 * entries. Both lookups read the executable's path first and let describe check the state and fill
 * in the names. The members are set once in the constructor, and the lookups only read them.
 */
#include "Platform/ProcRunningApplications.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "Platform/ProcProcesses.h"

namespace pill {

ProcRunningApplications::ProcRunningApplications()
    : ProcRunningApplications(DesktopEntryIndex::forEnvironment(), "/proc") {}

ProcRunningApplications::ProcRunningApplications(std::shared_ptr<const DesktopEntryIndex> entries,
                                                 std::filesystem::path procRoot)
    : entries_(std::move(entries)), procRoot_(std::move(procRoot)) {}

std::optional<RunningApplication> ProcRunningApplications::describe(int pid, const std::string& executablePath) const {
    const auto status = readProcStatus(pid, procRoot_);
    // 'X' is a dead process: like a zombie it still has an entry but runs nothing.
    if (!status || status->state == 'Z' || status->state == 'X') return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    app.executablePath = executablePath;
    // With no readable executable the process still counts as running, but carries its pid alone.
    if (executablePath.empty()) return app;
    if (auto entry = entries_->entryForExecutable(executablePath)) {
        app.bundleIdentifier = entry->id;
        app.localizedName = entry->name;
    } else {
        app.bundleIdentifier = std::filesystem::path(executablePath).filename().string();
    }
    return app;
}

std::optional<RunningApplication> ProcRunningApplications::withProcessIdentifier(int pid) const {
    if (pid <= 0) return std::nullopt;
    return describe(pid, executablePathOf(pid, procRoot_));
}

std::vector<RunningApplication> ProcRunningApplications::withBundleIdentifier(const std::string& id) const {
    std::vector<RunningApplication> found;
    if (id.empty()) return found;
    DIR* dir = ::opendir(procRoot_.c_str());
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Takes only names that are a positive number to the last character: "412" passes, while
        // "self" and "." parse as 0 and "4a" stops at the 'a'.
        if (pid <= 0 || *end != '\0') continue;
        // The id comes from the executable alone: only processes whose executable could carry it are
        // described further.
        const std::string executable = executablePathOf(static_cast<int>(pid), procRoot_);
        // Such a process has no id to match, though withProcessIdentifier would still report it.
        if (executable.empty()) continue;
        const auto desktop = entries_->entryForExecutable(executable);
        const std::string processId = desktop ? desktop->id : std::filesystem::path(executable).filename().string();
        if (processId != id) continue;
        // The state is read only now, so a process that matched but has exited since is dropped.
        if (auto app = describe(static_cast<int>(pid), executable)) found.push_back(std::move(*app));
    }
    ::closedir(dir);
    // readdir promises no order; sorting by pid makes the result repeatable.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace pill
