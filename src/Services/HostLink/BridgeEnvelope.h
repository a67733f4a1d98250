#pragma once
// The envelopes the helper sends on the host link. Every one carries "v" 1, a fresh "id" (a random UUID
// in upper-case text form), "ts" (wall-clock milliseconds since 1970 when it was built) and "kind".
//
// Pure functions, usable from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Services/HostLink/BridgeRequestReply.h"

namespace pill {

struct BridgeEnvelope {
    // A random (version 4) UUID, 36 characters, upper-case hexadecimal digits.
    static std::string makeMessageId();

    // "payload" is present only when one is given.
    static nlohmann::json event(const std::string& name, const std::optional<nlohmann::json>& payload,
                                int64_t epochMs);
    static nlohmann::json request(const std::string& id, const std::string& name,
                                  const std::optional<nlohmann::json>& payload, int64_t epochMs);
    // A fresh "id", "replyTo" the request's id; ok → "ok" true and "payload"; error → "ok" false and
    // "error" {"code", "message"}.
    static nlohmann::json response(const std::string& replyTo, const BridgeRequestReply& reply, int64_t epochMs);
    static nlohmann::json ping(int64_t epochMs);
    // The ping's id is not echoed: a pong has its own id and no "replyTo".
    static nlohmann::json pong(int64_t epochMs);

private:
    static nlohmann::json base(const std::string& id, const char* kind, int64_t epochMs);
};

}  // namespace pill
