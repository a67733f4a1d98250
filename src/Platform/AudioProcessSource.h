#pragma once
// The audio server's view of which processes use audio: one object per client stream that records, with
// what the microphone-usage monitor asks of it. Any value the server cannot give is absent (or empty),
// and the monitor then treats the object as the rules say.
//
// Implementations are called from the monitor's queue only; a poll must return within a bounded time
// (well under a second), with an empty list when the server cannot be reached.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pill {

struct AudioProcessDevice {
    uint32_t id = 0;
    // The device has an input stream that is active (a real input, running).
    bool hasActiveInputStream = false;
};

struct AudioProcessObject {
    // The application's id as the server knows it; absent when none.
    std::optional<std::string> bundleIdentifier;
    std::optional<int> pid;
    // What the client declares about its application: its id, its name and the file name of its executable;
    // absent when it declares none. Only an object without a pid is named by them: its process cannot be
    // looked up.
    std::optional<std::string> declaredId;
    std::optional<std::string> declaredName;
    std::optional<std::string> declaredExecutable;
    // Whether the process is running input; absent when the server cannot say.
    std::optional<bool> isRunningInput;
    // Whether the process runs audio at all, asked only when isRunningInput is absent.
    std::optional<bool> isRunning;
    // The devices it uses for input; `devices` (every scope) is consulted when this is empty.
    std::vector<AudioProcessDevice> inputDevices;
    std::vector<AudioProcessDevice> devices;
};

class AudioProcessSource {
public:
    virtual ~AudioProcessSource() = default;
    virtual std::vector<AudioProcessObject> processObjects() = 0;
};

}  // namespace pill
