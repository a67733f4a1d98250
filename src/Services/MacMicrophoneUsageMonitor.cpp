#include "Services/MacMicrophoneUsageMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Platform/Utf8Text.h"
#include "Services/HelperLog.h"

namespace pill {

MacMicrophoneUsageMonitor::MacMicrophoneUsageMonitor(std::shared_ptr<AudioProcessSource> processes,
                                                     std::shared_ptr<const RunningApplications> applications,
                                                     Identity identity, Clock& clock, LogSink log)
    : processes_(std::move(processes)),
      applications_(std::move(applications)),
      identity_(std::move(identity)),
      log_(log ? std::move(log) : LogSink([](std::string_view line) { HelperLog::writeStdout(line); })),
      queue_("pill.mic-monitor", clock) {
    if (identity_.ownPid == 0) identity_.ownPid = ::getpid();
    while (identity_.hostApplicationPath.size() > 1 && identity_.hostApplicationPath.back() == '/') {
        identity_.hostApplicationPath.pop_back();
    }
}

MacMicrophoneUsageMonitor::~MacMicrophoneUsageMonitor() { timer_.cancel(); }

void MacMicrophoneUsageMonitor::start() {
    stop();
    timer_ = queue_.scheduleRepeating(0, kPollIntervalMs, 100, [this] { tick(); });
}

void MacMicrophoneUsageMonitor::stop() {
    // The timer first, so that the clearing never overlaps a poll already running.
    timer_.cancel();
    queue_.sync([this] {
        emittedUsers_.reset();
        removalPendingSince_.clear();
    });
}

std::string MacMicrophoneUsageMonitor::listText(const MicUserSet& users) {
    if (users.empty()) return "[]";
    std::vector<std::string> names;
    names.reserve(users.size());
    for (const auto& user : users) names.push_back(user.displayName);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

void MacMicrophoneUsageMonitor::tick() {
    const MicUserSet current = thirdPartyMicUsers();
    if (!emittedUsers_) {
        emittedUsers_ = current;
        removalPendingSince_.clear();
        log_("mic users initial=" + listText(current));
        if (onUsersChanged) onUsersChanged(current, current);
        return;
    }
    MicUserSet added;
    for (const auto& user : current) {
        if (!emittedUsers_->count(user)) added.insert(user);
    }
    // Absence is timed on the monotonic clock: a wall clock stepped back must not keep a gone user.
    const int64_t now = queue_.clock().uptimeMs();
    MicUserSet removed;
    for (const auto& user : *emittedUsers_) {
        if (current.count(user)) continue;
        const auto [entry, first] = removalPendingSince_.try_emplace(user, now);
        (void)first;
        if (now - entry->second >= kRemovalDelayMs) removed.insert(user);
    }
    // A user that came back starts its absence afresh next time.
    for (const auto& user : current) removalPendingSince_.erase(user);
    if (added.empty() && removed.empty()) return;

    MicUserSet next = *emittedUsers_;
    next.insert(added.begin(), added.end());
    for (const auto& user : removed) {
        next.erase(user);
        removalPendingSince_.erase(user);
    }
    emittedUsers_ = next;
    log_("mic users -> " + listText(next) + " added=" + listText(added));
    if (onUsersChanged) onUsersChanged(next, added);
}

MicUserSet MacMicrophoneUsageMonitor::thirdPartyMicUsers() const {
    MicUserSet users;
    for (const auto& process : processes_->processObjects()) {
        if (isOwnProcess(process)) continue;
        const bool runningInput =
            process.isRunningInput ? *process.isRunningInput : process.isRunning.value_or(false);
        if (!runningInput) continue;
        const auto& devices = process.inputDevices.empty() ? process.devices : process.inputDevices;
        const bool activeInput = std::any_of(devices.begin(), devices.end(),
                                             [](const AudioProcessDevice& d) { return d.hasActiveInputStream; });
        if (!activeInput) continue;
        // The first user found for an id stays.
        if (auto user = resolveMicUser(process)) {
            // The name goes to the host (the prompt, the stop's "meeting_app"), and may come from a desktop
            // entry or a file name that is not UTF-8: such a name would make the link drop the command.
            user->displayName = validUtf8(user->displayName);
            users.insert(std::move(*user));
        }
    }
    return users;
}

bool MacMicrophoneUsageMonitor::isOwnProcess(const AudioProcessObject& process) const {
    if (process.bundleIdentifier) {
        const std::string& id = *process.bundleIdentifier;
        const std::string& host = identity_.hostBundleIdentifier;
        if (id == identity_.ownBundleIdentifier || id == host) return true;
        if (id.size() > host.size() && id.compare(0, host.size(), host) == 0 && id[host.size()] == '.') return true;
    }
    return process.pid && *process.pid == identity_.ownPid;
}

bool MacMicrophoneUsageMonitor::isHostExecutable(const std::string& executablePath) const {
    const std::string& folder = identity_.hostApplicationPath;
    if (executablePath.empty() || folder.empty()) return false;
    if (folder == "/") return true;
    return executablePath.size() > folder.size() && executablePath.compare(0, folder.size(), folder) == 0 &&
           executablePath[folder.size()] == '/';
}

std::optional<MicUser> MacMicrophoneUsageMonitor::resolveMicUser(const AudioProcessObject& process) const {
    if (!process.pid) {
        // No process to look up (a client in another pid namespace): the user is what its client declares,
        // so that two such applications stay two users and each keeps its name from poll to poll.
        const auto& id = process.declaredId     ? process.declaredId
                         : process.declaredName ? process.declaredName
                                                : process.declaredExecutable;
        if (!id) return std::nullopt;
        return MicUser{*id, process.declaredName.value_or(*id)};
    }
    const auto app = applications_->withProcessIdentifier(*process.pid);
    // The host's own processes are recognised by where their executable lies as well as by their id.
    if (app && isHostExecutable(app->executablePath)) return std::nullopt;
    if (app && !app->localizedName) {
        if (!app->bundleIdentifier) return std::nullopt;
        return MicUser{*app->bundleIdentifier, *app->bundleIdentifier};
    }
    if (app && app->localizedName->find("Helper") == std::string::npos) {
        return MicUser{app->bundleIdentifier.value_or(*app->localizedName), *app->localizedName};
    }
    // No application for the pid, or a helper process: name the application it belongs to.
    if (process.bundleIdentifier) {
        const std::string& id = *process.bundleIdentifier;
        const auto dot = id.rfind('.');
        if (dot != std::string::npos) {
            const std::string parent = id.substr(0, dot);
            const auto parents = applications_->withBundleIdentifier(parent);
            if (!parents.empty()) return MicUser{parent, parents.front().localizedName.value_or(parent)};
        }
        const auto same = applications_->withBundleIdentifier(id);
        if (!same.empty()) return MicUser{id, same.front().localizedName.value_or(id)};
    }
    if (app && app->localizedName) {
        return MicUser{app->bundleIdentifier.value_or(*app->localizedName), *app->localizedName};
    }
    return std::nullopt;
}

}  // namespace pill
