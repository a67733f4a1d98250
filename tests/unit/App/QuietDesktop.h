#pragma once
// A desktop that stays out of the delegate's tests: no running applications or processes, URLs "opened"
// without opening anything, and no window to activate.
#include <memory>
#include <optional>
#include <vector>

#include "AppDelegate.h"

namespace pill::test {

class NoUrls final : public UrlOpener {
public:
    Result open(const std::string&) override { return Result::opened; }
};
class NoActivation final : public ApplicationActivator {
public:
    bool isActive(int) override { return false; }
    bool activate(int) override { return false; }
};
class NoApplications final : public RunningApplications {
public:
    std::optional<RunningApplication> withProcessIdentifier(int) const override { return std::nullopt; }
    std::vector<RunningApplication> withBundleIdentifier(const std::string&) const override { return {}; }
};

inline void useQuietDesktop(AppDelegate::Environment& env) {
    env.runningApplications = std::make_shared<NoApplications>();
    env.processExecutables = [] { return std::vector<ProcessExecutable>{}; };
    env.urlOpener = std::make_shared<NoUrls>();
    env.activator = std::make_shared<NoActivation>();
}

}  // namespace pill::test
