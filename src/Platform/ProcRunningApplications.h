#pragma once
// The running applications as /proc shows them: a process's id is the desktop-entry id of its executable
// where an installed entry starts it, else the executable's file name; its name is the entry's Name, else
// absent. A zombie or a process that is gone is not running.
//
// Thread-safe (the desktop entries are indexed once and re-read only when their folders change).
#include <filesystem>
#include <memory>

#include "Platform/DesktopEntryIndex.h"
#include "Platform/RunningApplications.h"

namespace pill {

class ProcRunningApplications final : public RunningApplications {
public:
    // This process's /proc and the desktop entries of its XDG folders.
    ProcRunningApplications();
    ProcRunningApplications(std::shared_ptr<const DesktopEntryIndex> entries, std::filesystem::path procRoot);

    std::optional<RunningApplication> withProcessIdentifier(int pid) const override;
    std::vector<RunningApplication> withBundleIdentifier(const std::string& id) const override;

private:
    std::optional<RunningApplication> describe(int pid, const std::string& executablePath) const;

    std::shared_ptr<const DesktopEntryIndex> entries_;
    std::filesystem::path procRoot_;
};

}  // namespace pill
