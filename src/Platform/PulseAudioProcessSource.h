#pragma once
// Which processes record from a microphone, as a PulseAudio-protocol server (PulseAudio, or PipeWire's
// pulse server) sees them: one audio process object per client record stream (source output).
//
// A stream's process is the one its client names (application.process.id), taken up to the top-most
// ancestor that runs the same executable (browsers and Electron applications record from a utility
// child). A client in another pid namespace (Flatpak and other sandboxes) names its process as seen in
// there: the pid is taken only when the process it names here runs the binary the client names
// (application.process.binary; when it names none, only when the process exists), else the stream has
// no pid. Its id is the stream's application.id, else the running application's id of that process, else
// the binary the client names; every object also carries what its stream declares (application.id,
// application.name, the binary's file name). It runs input when it is not corked, on an active input
// device when its source is running and is not a sink's monitor. Never listed: the server's own streams
// (no client, or media.role "filter"), recorders of a sink's monitor, and recorders that declare
// themselves production or sink captures (media.role "production", stream.capture.sink), as screen
// recorders do.
//
// applications() gives the running applications with the names the streams declare laid over the
// /proc ones: a stream's application.name is the name a user knows the application by.
//
// Thread contract: processObjects() from one thread at a time (the monitor's queue); it connects on
// demand and gives up within about half a second when the server cannot be reached, hangs or dies, with
// an empty list (the next poll connects afresh). applications() is thread-safe.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioProcessSource.h"
#include "Platform/PulseConnection.h"
#include "Platform/RunningApplications.h"

namespace pill {

class PulseAudioProcessSource final : public AudioProcessSource {
public:
    // What the streams of one process declare about their application.
    struct Declared {
        std::optional<std::string> id;
        std::optional<std::string> name;
    };
    using DeclaredByPid = std::map<int, Declared>;

    // `timeoutMs` bounds the connection and each of the two queries of a poll.
    explicit PulseAudioProcessSource(std::shared_ptr<const RunningApplications> runningApplications,
                                     int64_t timeoutMs = 250, std::filesystem::path procRoot = "/proc");
    ~PulseAudioProcessSource() override;

    std::vector<AudioProcessObject> processObjects() override;
    std::shared_ptr<const RunningApplications> applications() const;

    // The mapping of one poll, from the server's streams and sources; fills `declared`.
    static std::vector<AudioProcessObject> processObjectsFrom(const std::vector<PulseSourceOutputInfo>& streams,
                                                              const std::vector<PulseDeviceInfo>& sources,
                                                              const RunningApplications& runningApplications,
                                                              const std::filesystem::path& procRoot,
                                                              DeclaredByPid& declared);

    static constexpr const char* kClientName = "plovin-pill";

private:
    class DeclaredApplications;

    std::shared_ptr<const RunningApplications> base_;
    std::shared_ptr<DeclaredApplications> applications_;
    int64_t timeoutMs_;
    std::filesystem::path procRoot_;
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace pill
