#pragma once
// The answer a request handler gives to one host request: ok with a payload dictionary, or an error with
// an upper-snake-case code and a message. The link turns it into the response envelope unchanged.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace pill {

class BridgeRequestReply {
public:
    // `payload` must be a JSON object (an empty one when the reply carries no data).
    static BridgeRequestReply ok(nlohmann::json payload = nlohmann::json::object()) {
        BridgeRequestReply r;
        r.isOk_ = true;
        r.payload_ = payload.is_object() ? std::move(payload) : nlohmann::json::object();
        return r;
    }
    static BridgeRequestReply error(std::string code, std::string message) {
        BridgeRequestReply r;
        r.isOk_ = false;
        r.code_ = std::move(code);
        r.message_ = std::move(message);
        return r;
    }

    bool isOk() const { return isOk_; }
    const nlohmann::json& payload() const { return payload_; }
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    BridgeRequestReply() = default;
    bool isOk_ = true;
    nlohmann::json payload_ = nlohmann::json::object();
    std::string code_;
    std::string message_;
};

}  // namespace pill
