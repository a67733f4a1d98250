/*
 * Tells whether system audio can be recorded by following the chain from the audio server to its
 * default output to that output's monitor source. A missing link or a standard exception means no.
 */
#include "Services/Audio/SystemAudioPermission.h"

#include "Platform/PulseConnection.h"

namespace pill {

bool SystemAudioPermission::supported() {
    try {
        auto connection = PulseConnection::connect("plovin-pill", 2000);
        const auto server = connection->serverInfo();
        if (server.defaultSinkName.empty()) return false;
        auto sink = connection->sink(server.defaultSinkName);
        return sink && !sink->monitorSourceName.empty() && connection->source(sink->monitorSourceName).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

std::string SystemAudioPermission::hostStatus() { return supported() ? "authorized" : "unsupported"; }

}  // namespace pill
