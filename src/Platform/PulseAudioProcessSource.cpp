#include "Platform/PulseAudioProcessSource.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "Platform/ProcProcesses.h"

namespace pill {

namespace {

const std::string* property(const PulseSourceOutputInfo& stream, const char* key) {
    const auto it = stream.properties.find(key);
    return it == stream.properties.end() ? nullptr : &it->second;
}

std::optional<std::string> nonEmptyProperty(const PulseSourceOutputInfo& stream, const char* key) {
    const std::string* value = property(stream, key);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// The file name of the executable the client declares; absent when it declares none.
std::optional<std::string> executableOf(const PulseSourceOutputInfo& stream) {
    const auto binary = nonEmptyProperty(stream, PA_PROP_APPLICATION_PROCESS_BINARY);
    if (!binary) return std::nullopt;
    auto name = std::filesystem::path(*binary).filename().string();
    if (name.empty()) return std::nullopt;
    return name;
}

// The stream's process as this system numbers it. A client in another pid namespace (a Flatpak or another
// sandbox) gives its pid as seen in there, which here names no process or someone else's (pid 2 is
// kthreadd): the pid is believed only when the process it names here runs the executable the client
// declares.
std::optional<int> processIdOf(const PulseSourceOutputInfo& stream, const std::filesystem::path& procRoot) {
    const std::string* text = property(stream, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text->c_str(), &end, 10);
    if (*end != '\0' || pid <= 0 || pid > INT32_MAX) return std::nullopt;
    if (const auto executable = executableOf(stream)) {
        if (!runsExecutableNamed(static_cast<pid_t>(pid), *executable, procRoot)) return std::nullopt;
    } else if (!readProcStatus(static_cast<pid_t>(pid), procRoot)) {
        return std::nullopt;
    }
    return static_cast<int>(pid);
}

// Streams that are never someone's meeting: the server's own, and recorders of what is played.
// Volume controls draw the microphone's level from a peak-detecting stream a few dozen samples a second
// (pavucontrol and KDE's applet, GNOME's and MATE's settings): opening the sound settings is no meeting,
// and closing them must not look like a meeting's microphone let go.
constexpr uint32_t kLowestRecordingRate = 1000;
bool isLevelMeter(const PulseSourceOutputInfo& stream) {
    if (stream.rate != 0 && stream.rate < kLowestRecordingRate) return true;
    const std::string* id = property(stream, PA_PROP_APPLICATION_ID);
    return id && (*id == "org.PulseAudio.pavucontrol" || *id == "org.gnome.VolumeControl" ||
                  *id == "org.mate.VolumeControl");
}

bool isMeetingCandidate(const PulseSourceOutputInfo& stream) {
    if (!stream.client) return false;
    if (isLevelMeter(stream)) return false;
    if (const std::string* role = property(stream, PA_PROP_MEDIA_ROLE)) {
        if (*role == "filter" || *role == "production") return false;
    }
    return property(stream, "stream.capture.sink") == nullptr;
}

}  // namespace

// The /proc applications with what the streams of the last poll declare laid over them.
class PulseAudioProcessSource::DeclaredApplications final : public RunningApplications {
public:
    explicit DeclaredApplications(std::shared_ptr<const RunningApplications> base) : base_(std::move(base)) {}

    void replace(DeclaredByPid declared) {
        std::lock_guard<std::mutex> g(mutex_);
        declared_ = std::move(declared);
    }

    std::optional<RunningApplication> withProcessIdentifier(int pid) const override {
        auto app = base_->withProcessIdentifier(pid);
        if (app) apply(*app);
        return app;
    }

    std::vector<RunningApplication> withBundleIdentifier(const std::string& id) const override {
        std::vector<RunningApplication> found;
        for (auto app : base_->withBundleIdentifier(id)) {
            apply(app);
            if (app.bundleIdentifier == id) found.push_back(std::move(app));
        }
        std::vector<int> declaredPids;
        {
            std::lock_guard<std::mutex> g(mutex_);
            for (const auto& [pid, declared] : declared_) {
                if (declared.id == id) declaredPids.push_back(pid);
            }
        }
        for (int pid : declaredPids) {
            if (std::any_of(found.begin(), found.end(), [pid](const auto& a) { return a.pid == pid; })) continue;
            if (auto app = withProcessIdentifier(pid)) found.push_back(std::move(*app));
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        return found;
    }

private:
    void apply(RunningApplication& app) const {
        std::lock_guard<std::mutex> g(mutex_);
        const auto it = declared_.find(app.pid);
        if (it == declared_.end()) return;
        if (it->second.id) app.bundleIdentifier = it->second.id;
        if (it->second.name) app.localizedName = it->second.name;
    }

    std::shared_ptr<const RunningApplications> base_;
    mutable std::mutex mutex_;
    DeclaredByPid declared_;
};

PulseAudioProcessSource::PulseAudioProcessSource(std::shared_ptr<const RunningApplications> runningApplications,
                                                 int64_t timeoutMs, std::filesystem::path procRoot)
    : base_(std::move(runningApplications)),
      applications_(std::make_shared<DeclaredApplications>(base_)),
      timeoutMs_(timeoutMs),
      procRoot_(std::move(procRoot)) {}

PulseAudioProcessSource::~PulseAudioProcessSource() = default;

std::shared_ptr<const RunningApplications> PulseAudioProcessSource::applications() const { return applications_; }

std::vector<AudioProcessObject> PulseAudioProcessSource::processObjectsFrom(
    const std::vector<PulseSourceOutputInfo>& streams, const std::vector<PulseDeviceInfo>& sources,
    const RunningApplications& runningApplications, const std::filesystem::path& procRoot, DeclaredByPid& declared) {
    std::unordered_map<uint32_t, const PulseDeviceInfo*> sourceByIndex;
    for (const auto& source : sources) sourceByIndex.emplace(source.index, &source);

    std::vector<AudioProcessObject> objects;
    for (const auto& stream : streams) {
        if (!isMeetingCandidate(stream)) continue;
        const auto source = sourceByIndex.find(stream.source);
        // A stream on a sink's monitor records what is played, not a microphone.
        if (source != sourceByIndex.end() && source->second->monitorOfSink) continue;

        AudioProcessObject object;
        const auto declaredId = nonEmptyProperty(stream, PA_PROP_APPLICATION_ID);
        object.declaredId = declaredId;
        object.declaredName = nonEmptyProperty(stream, PA_PROP_APPLICATION_NAME);
        object.declaredExecutable = executableOf(stream);
        if (const auto pid = processIdOf(stream, procRoot)) {
            const int owner = topMostSameExecutableAncestor(*pid, procRoot);
            object.pid = owner;
            object.bundleIdentifier = declaredId;
            if (!object.bundleIdentifier) {
                if (auto app = runningApplications.withProcessIdentifier(owner)) object.bundleIdentifier = app->bundleIdentifier;
            }
            // The first stream of a process names it.
            declared.try_emplace(owner, Declared{declaredId, object.declaredName});
        } else {
            object.bundleIdentifier = declaredId;
        }
        if (!object.bundleIdentifier) object.bundleIdentifier = object.declaredExecutable;
        object.isRunningInput = !stream.corked;
        const bool active = source != sourceByIndex.end() && source->second->running;
        object.inputDevices.push_back(AudioProcessDevice{stream.source, active});
        objects.push_back(std::move(object));
    }
    return objects;
}

std::vector<AudioProcessObject> PulseAudioProcessSource::processObjects() {
    std::vector<PulseSourceOutputInfo> streams;
    std::vector<PulseDeviceInfo> sources;
    try {
        if (!connection_ || !connection_->connected()) {
            connection_.reset();
            connection_ = PulseConnection::connect(kClientName, timeoutMs_);
        }
        streams = connection_->sourceOutputs();
        if (!streams.empty()) sources = connection_->sources();
    } catch (const PulseError&) {
        // No server, a server that hangs or one that died mid-poll: nobody records as far as we can tell,
        // and the next poll connects afresh.
        connection_.reset();
        applications_->replace({});
        return {};
    }
    DeclaredByPid declared;
    auto objects = processObjectsFrom(streams, sources, *base_, procRoot_, declared);
    applications_->replace(std::move(declared));
    return objects;
}

}  // namespace pill
