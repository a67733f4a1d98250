#pragma once
// The host link client as the recording-phase state sees it (BridgeLink). Shares the client with its
// owner; every call is queued on the link's own queue and none waits for it.
#include <memory>

#include "Services/HostLink/BridgeLink.h"
#include "Services/HostLink/NativeBridgeClient.h"

namespace pill {

class NativeBridgeLink final : public BridgeLink {
public:
    explicit NativeBridgeLink(std::shared_ptr<NativeBridgeClient> client) : client_(std::move(client)) {}

    bool isConnected() const override { return client_->isConnected(); }
    bool isStdioTransport() const override { return client_->isStdioTransport(); }
    void postEvent(const std::string& name, std::optional<nlohmann::json> payload) override {
        client_->postEvent(name, std::move(payload));
    }
    void sendEvent(const std::string& name, std::optional<nlohmann::json> payload,
                   SendCompletion completion) override {
        client_->sendEventAsync(name, std::move(payload), std::move(completion));
    }
    void request(const std::string& name, std::optional<nlohmann::json> payload, int64_t timeoutMs,
                 RequestCompletion completion) override {
        client_->request(name, std::move(payload), timeoutMs, std::move(completion));
    }
    void restart() override { client_->restart(); }

private:
    std::shared_ptr<NativeBridgeClient> client_;
};

}  // namespace pill
