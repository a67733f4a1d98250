#pragma once
// The envelopes the helper sends on the host link. Every one carries "v" 1, a fresh "id" (a random UUID
// in upper-case text form), "ts" (wall-clock milliseconds since 1970 when it was built) and "kind".
//
// Pure functions, usable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Services/HostLink/BridgeRequestReply.h"

namespace pill {

struct BridgeEnvelope {
    // A random (version 4) UUID, 36 characters, upper-case hexadecimal digits.
    static std::string makeMessageId();

    // "payload" is present only when one is given.
    static nlohmann::json event(const std::string& name, const std::optional<nlohmann::json>& payload,
                                int64_t epochMs);
    // The frame (header and body) of event(name, payload, epochMs) with the given id, built as text around
    // a payload that is already compact JSON as the library writes it (an object, keys in order): the
    // same bytes as BridgeFrame::encode() of the document, without building or copying one. Nothing when
    // the name is not valid UTF-8.
    static std::optional<std::string> eventFrame(const std::string& id, const std::string& name,
                                                 std::string_view payloadJson, int64_t epochMs);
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
