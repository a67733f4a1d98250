#pragma once
// The simplest reading of "running applications": every process whose executable this user can read,
// with the executable's file name as both its id and its name. It stands in until the full lookup (desktop
// entries, stream properties, helper processes) takes its place; nothing here depends on more than that.
#include "Platform/RunningApplications.h"

namespace pill {

class ExecutableNameApplications final : public RunningApplications {
public:
    std::optional<RunningApplication> withProcessIdentifier(int pid) const override;
    std::vector<RunningApplication> withBundleIdentifier(const std::string& id) const override;
};

}  // namespace pill
