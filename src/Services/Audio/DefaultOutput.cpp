#include "Services/Audio/DefaultOutput.h"

#include <algorithm>
#include <memory>

#include "Platform/Semaphore.h"

namespace pill {

namespace {

// The default output, or the step that found none.
std::optional<DefaultOutput> lookUp(PulseConnection& connection, const char** missing) {
    *missing = "read default output device";
    const auto server = connection.serverInfo();
    if (server.defaultSinkName.empty()) return std::nullopt;
    auto sink = connection.sink(server.defaultSinkName);
    if (!sink || sink->monitorSourceName.empty()) return std::nullopt;
    *missing = "read output device monitor";
    auto monitor = connection.source(sink->monitorSourceName);
    if (!monitor) return std::nullopt;
    return DefaultOutput{*sink, *monitor};
}

}  // namespace

std::optional<DefaultOutput> DefaultOutput::find(PulseConnection& connection) {
    const char* missing;
    return lookUp(connection, &missing);
}

DefaultOutput DefaultOutput::wait(PulseConnection& connection, Clock& clock, int64_t waitMs) {
    const char* missing;
    if (auto output = lookUp(connection, &missing)) return *output;
    if (waitMs <= 0) throw PulseError(missing, PA_ERR_NOENTITY);
    const int64_t deadline = clock.uptimeMs() + waitMs;
    // The server's events wake the wait at once; a refused listener leaves the polls.
    auto changed = std::make_shared<Semaphore>(clock);
    PulseConnection::HandlerId listener = 0;
    try {
        listener = connection.subscribe([changed](const PulseEvent& event) {
            if (event.facility == PulseFacility::server || event.facility == PulseFacility::sink) changed->signal();
        });
    } catch (const PulseError&) {
    }
    struct Unsubscribe {
        PulseConnection& connection;
        PulseConnection::HandlerId id;
        ~Unsubscribe() {
            if (id) connection.unsubscribe(id);
        }
    } unsubscribe{connection, listener};
    for (;;) {
        // Asked again after the listener is in place: an output named before it would tell no one.
        if (auto output = lookUp(connection, &missing)) return *output;
        const int64_t now = clock.uptimeMs();
        if (now >= deadline) throw PulseError(missing, PA_ERR_NOENTITY);
        changed->waitUntil(std::min(deadline, now + pollMs));
    }
}

}  // namespace pill
