/*
 * Builds the messages of the host link, either as JSON documents that start from the four fields
 * of base() or, in eventFrame(), directly as the bytes to send. The caller supplies the timestamp
 * throughout, and the id for request() and eventFrame(); the other builders draw a new id per
 * message. A document still has to pass through BridgeFrame::encode() to become a frame.
 */
#include "Services/HostLink/BridgeEnvelope.h"

#include <charconv>

#include "Platform/RandomUuid.h"
#include "Platform/Utf8Text.h"
#include "Services/HostLink/BridgeFrame.h"

namespace pill {

std::string BridgeEnvelope::makeMessageId() { return makeRandomUuid(UuidCase::upper); }

nlohmann::json BridgeEnvelope::base(const std::string& id, const char* kind, int64_t epochMs) {
    return nlohmann::json{{"v", 1}, {"id", id}, {"ts", epochMs}, {"kind", kind}};
}

nlohmann::json BridgeEnvelope::event(const std::string& name, const std::optional<nlohmann::json>& payload,
                                     int64_t epochMs) {
    nlohmann::json message = base(makeMessageId(), "event", epochMs);
    message["name"] = name;
    if (payload) message["payload"] = *payload;
    return message;
}

// Writes by hand what a compact dump of event() would give, so a change to the fields there or in
// base() must be repeated here. The payload text is not checked.
std::optional<std::string> BridgeEnvelope::eventFrame(const std::string& id, const std::string& name,
                                                      std::string_view payloadJson, int64_t epochMs) {
    std::string nameJson;
    try {
        // The library adds the quotes and escapes to the name; strict mode throws on bytes that
        // are not UTF-8, which ends in the empty result.
        nameJson = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    char ts[24];
    const auto tsEnd = std::to_chars(ts, ts + sizeof ts, epochMs).ptr;
    // The library writes an object's keys in sorted order: id, kind, name, payload, ts, v.
    std::string frame(BridgeFrame::kHeaderSize, '\0');
    // The 96 covers the 55 bytes of fixed text and a timestamp of at most 20, so the appends below
    // do not reallocate.
    frame.reserve(BridgeFrame::kHeaderSize + 96 + id.size() + nameJson.size() + payloadJson.size());
    frame += "{\"id\":\"";
    // The id goes in unescaped: it must hold no quote, backslash or control character, as a UUID
    // does not.
    frame += id;
    frame += "\",\"kind\":\"event\",\"name\":";
    frame += nameJson;
    frame += ",\"payload\":";
    frame += payloadJson;
    frame += ",\"ts\":";
    frame.append(ts, tsEnd);
    frame += ",\"v\":1}";
    const size_t body = frame.size() - BridgeFrame::kHeaderSize;
    if (body > UINT32_MAX) return std::nullopt;
    // The header was set aside as four zero bytes and is filled last, when the body's length is
    // known.
    BridgeFrame::writeLength(static_cast<uint32_t>(body), frame.data());
    return frame;
}

nlohmann::json BridgeEnvelope::request(const std::string& id, const std::string& name,
                                       const std::optional<nlohmann::json>& payload, int64_t epochMs) {
    nlohmann::json message = base(id, "request", epochMs);
    message["name"] = name;
    if (payload) message["payload"] = *payload;
    return message;
}

nlohmann::json BridgeEnvelope::response(const std::string& replyTo, const BridgeRequestReply& reply,
                                        int64_t epochMs) {
    nlohmann::json message = base(makeMessageId(), "response", epochMs);
    message["replyTo"] = replyTo;
    message["ok"] = reply.isOk();
    if (reply.isOk()) {
        message["payload"] = reply.payload();
    } else {
        // A failure's text may carry what the helper did not choose (a path, a system's message): bytes that
        // are not UTF-8 are replaced, or the reply could not be sent and the request would go unanswered.
        message["error"] = nlohmann::json{{"code", reply.code()}, {"message", validUtf8(reply.message())}};
    }
    return message;
}

nlohmann::json BridgeEnvelope::ping(int64_t epochMs) { return base(makeMessageId(), "ping", epochMs); }

nlohmann::json BridgeEnvelope::pong(int64_t epochMs) { return base(makeMessageId(), "pong", epochMs); }

}  // namespace pill
