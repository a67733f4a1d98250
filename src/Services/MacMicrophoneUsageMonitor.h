#pragma once
// Finds out which other applications use the microphone and reports the set whenever it changes.
//
// Once a second, on its own serial queue, it asks the audio server for its audio process objects, keeps
// those of other applications that run input on a device with an active input stream, maps each to the
// application the user knows (a helper process to its parent application; a process without a pid, whose
// application cannot be looked up, to what its client declares: keyed by the declared id, else the
// declared name, else the executable's file name, and named by the declared name, else that key) and
// reports the current users with the newly added ones. The first poll after a start always reports
// ("initial", also when nobody records); a user that stops is reported gone only once it has been missing
// for 2 s on the monotonic clock, so a shorter gap (or a wall clock stepped back) never reports it gone.
//
// Left out: the helper itself (its id or its pid) and the host (its id, ids that begin with the host's id
// and a ".", and any process whose executable lies in the host's folder).
//
// Thread contract: start() and stop() from the owner's thread (the main loop), never from the queue;
// polls and onUsersChanged run on the monitor's queue. onUsersChanged must not block.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/AudioProcessSource.h"
#include "Platform/Clock.h"
#include "Platform/RunningApplications.h"
#include "Platform/SerialQueue.h"
#include "Services/MicUser.h"

namespace pill {

class MacMicrophoneUsageMonitor {
public:
    using LogSink = std::function<void(std::string_view)>;
    using UsersChanged = std::function<void(const MicUserSet& current, const MicUserSet& added)>;

    struct Identity {
        std::string ownBundleIdentifier = "plovin-pill";
        pid_t ownPid = 0;  // 0: this process
        std::string hostBundleIdentifier = "pendrik";
        std::string hostApplicationPath = "/opt/Pendrik";
    };

    // `log` receives each line without the "[MacHelper] " prefix (default: standard output).
    MacMicrophoneUsageMonitor(std::shared_ptr<AudioProcessSource> processes,
                              std::shared_ptr<const RunningApplications> applications, Identity identity,
                              Clock& clock = Clock::system(), LogSink log = {});
    ~MacMicrophoneUsageMonitor();
    MacMicrophoneUsageMonitor(const MacMicrophoneUsageMonitor&) = delete;
    MacMicrophoneUsageMonitor& operator=(const MacMicrophoneUsageMonitor&) = delete;

    // Set before start(); called on the monitor's queue.
    UsersChanged onUsersChanged;

    // Forgets what was reported, then polls at once and every second.
    void start();
    // Stops polling and forgets what was reported, so that the next start reports afresh.
    void stop();

    SerialQueue& queue() { return queue_; }

    // One collection of the current users, as a poll makes it. Polls call it on the queue; tests and
    // benchmarks may call it on their own thread while the monitor is stopped.
    MicUserSet thirdPartyMicUsers() const;
    // The display names in ascending order joined with ", "; "[]" for nobody.
    static std::string listText(const MicUserSet& users);

    static constexpr int64_t kPollIntervalMs = 1000;
    static constexpr int64_t kRemovalDelayMs = 2000;

private:
    void tick();
    bool isOwnProcess(const AudioProcessObject& process) const;
    bool isHostExecutable(const std::string& executablePath) const;
    std::optional<MicUser> resolveMicUser(const AudioProcessObject& process) const;

    std::shared_ptr<AudioProcessSource> processes_;
    std::shared_ptr<const RunningApplications> applications_;
    Identity identity_;
    LogSink log_;
    // Queue state.
    std::optional<MicUserSet> emittedUsers_;
    std::unordered_map<MicUser, int64_t, MicUserHash> removalPendingSince_;  // monotonic ms
    QueueTimer timer_;
    // Last, so that it is destroyed first: its thread ends before the members a poll uses go.
    SerialQueue queue_;
};

}  // namespace pill
