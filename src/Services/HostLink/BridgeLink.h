#pragma once
// What the recording-phase state needs of the host link, so that it runs over the real client
// (NativeBridgeLink) or over a test's scripted link.
//
// Nothing here blocks: a send whose outcome matters reports it through a completion, which may run on
// any thread (the link's queue for the real client); callers hop back to their own thread themselves.
// Frames are queued in call order, whatever the method: an event sent before a request leaves first.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pill {

class BridgeLink {
public:
    using SendCompletion = std::function<void(bool handedToTransport)>;
    using RequestCompletion = std::function<void(std::optional<nlohmann::json> payload)>;

    virtual ~BridgeLink() = default;

    virtual bool isConnected() const = 0;
    virtual bool isStdioTransport() const = 0;
    // Fire and forget.
    virtual void postEvent(const std::string& name, std::optional<nlohmann::json> payload) = 0;
    // Queues the event; `completion` learns whether its frame was handed to the transport.
    virtual void sendEvent(const std::string& name, std::optional<nlohmann::json> payload,
                           SendCompletion completion) = 0;
    // The helper's own request: the reply's payload when it carried "ok" true, otherwise nothing (an
    // error reply, the time-out, a drop).
    virtual void request(const std::string& name, std::optional<nlohmann::json> payload, int64_t timeoutMs,
                         RequestCompletion completion) = 0;
    // Stops the link, then starts it again.
    virtual void restart() = 0;
};

}  // namespace pill
