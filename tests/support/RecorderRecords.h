#pragma once
// What a session recorder under test reports, kept for the test to read: its events and its log lines.
// Test fixtures derive from it and wire a recorder with logSink() and eventSink(); sileroVadFactory()
// makes the real voice model. Thread contract: the sinks run on the recorder's queue and append under
// `mutex`; a test reads `events` and `logLines` under `mutex` too (eventsNamed does).
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Services/Recording/SessionRecorder.h"
#include "Services/Recording/SileroVad.h"

namespace pill::test {

// The value of the "name=value" field of a recorder log line; empty when the line has no such field.
inline std::string logField(const std::string& line, const std::string& name) {
    std::smatch m;
    std::regex re("(^| )" + name + "=([^ ]*)");
    if (!std::regex_search(line, m, re)) return "";
    return m[2];
}

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

// Lets go of a recorder under test so that it is taken down here, before the test's clock, store and
// captures go: a block that just handed back a result may still hold the recorder on its queue, and the
// last reference must not be dropped there.
inline void releaseRecorder(std::shared_ptr<SessionRecorder>& recorder) {
    if (!recorder) return;
    recorder->queue().sync([] {});
    recorder.reset();
}

class RecorderRecords {
public:
    SessionRecorder::LogSink logSink() {
        return [this](std::string_view line) {
            std::lock_guard<std::mutex> g(mutex);
            logLines.emplace_back(line);
        };
    }
    SessionRecorder::EventHandler eventSink() {
        return [this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard<std::mutex> g(mutex);
            events.push_back({name, payload});
        };
    }
    // The events called `name`, in order.
    std::vector<RecordedEvent> eventsNamed(const std::string& name) {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<RecordedEvent> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    static SessionRecorder::VadFactory sileroVadFactory() {
        return [] { return std::make_unique<SileroVad>(std::filesystem::path(PILL_RESOURCE_DIR)); };
    }

    std::mutex mutex;
    std::vector<RecordedEvent> events;
    std::vector<std::string> logLines;
};

}  // namespace pill::test
