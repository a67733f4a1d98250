#pragma once
// Test doubles for the monitors: audio process objects and running applications given by the test, and
// helpers that run a monitor on a manual clock.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/AudioProcessSource.h"
#include "Platform/Clock.h"
#include "Platform/RunningApplications.h"
#include "Services/MicUser.h"

namespace pill::test {

class FakeAudioProcesses final : public AudioProcessSource {
public:
    void set(std::vector<AudioProcessObject> objects) {
        std::lock_guard<std::mutex> g(mutex_);
        objects_ = std::move(objects);
    }
    std::vector<AudioProcessObject> processObjects() override {
        std::lock_guard<std::mutex> g(mutex_);
        return objects_;
    }

private:
    std::mutex mutex_;
    std::vector<AudioProcessObject> objects_;
};

class FakeApplications final : public RunningApplications {
public:
    void add(RunningApplication app) { apps_[app.pid] = std::move(app); }
    std::optional<RunningApplication> withProcessIdentifier(int pid) const override {
        auto it = apps_.find(pid);
        if (it == apps_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<RunningApplication> withBundleIdentifier(const std::string& id) const override {
        std::vector<RunningApplication> found;
        for (const auto& [pid, app] : apps_) {
            if (app.bundleIdentifier == id) found.push_back(app);
        }
        return found;
    }

private:
    std::map<int, RunningApplication> apps_;
};

// A process that records from an active microphone.
inline AudioProcessObject recording(std::optional<std::string> bundleIdentifier, std::optional<int> pid) {
    AudioProcessObject p;
    p.bundleIdentifier = std::move(bundleIdentifier);
    p.pid = pid;
    p.isRunningInput = true;
    p.inputDevices = {AudioProcessDevice{1, true}};
    return p;
}

inline RunningApplication application(int pid, std::optional<std::string> id, std::optional<std::string> name,
                                      std::string executable = "/usr/bin/app") {
    RunningApplication app;
    app.pid = pid;
    app.bundleIdentifier = std::move(id);
    app.localizedName = std::move(name);
    app.executablePath = std::move(executable);
    return app;
}

// "id=name" for each user, sorted: a set compared in one line.
inline std::set<std::string> describe(const MicUserSet& users) {
    std::set<std::string> out;
    for (const auto& u : users) out.insert(u.id + "=" + u.displayName);
    return out;
}

// Starts a monitor and waits for its first run, which is due at once.
template <typename Monitor>
void startAndWait(Monitor& monitor) {
    monitor.start();
    monitor.queue().sync([] {});
}

// Moves time on and waits for the monitor's run that became due, if any.
template <typename Monitor>
void advanceAndWait(ManualClock& clock, Monitor& monitor, int64_t ms) {
    clock.advance(ms);
    monitor.queue().sync([] {});
}

}  // namespace pill::test
