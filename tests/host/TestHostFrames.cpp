/*
 * Turns JSON messages into length-prefixed frames and cuts such frames back out of a byte buffer
 * that is filled piece by piece.
 */
#include "TestHostFrames.h"

namespace pill::testhost {

std::string rawFrame(uint32_t length, const std::string& body) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFFu));
    out += body;
    return out;
}

std::string encodeFrame(const nlohmann::json& message) {
    std::string body = message.dump();
    return rawFrame(static_cast<uint32_t>(body.size()), body);
}

std::optional<std::string> FrameCollector::nextBody() {
    if (broken_ || pending_.size() < 4) return std::nullopt;
    uint32_t length = 0;
    // The cast to unsigned keeps bytes from 0x80 up from being sign-extended; 00 00 01 2C gives
    // 300.
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[i]);
    if (length == 0 || length > 16u * 1024u * 1024u) {
        broken_ = true;
        return std::nullopt;
    }
    // An incomplete body leaves its header in pending_, to be parsed again on a later call.
    if (pending_.size() < 4 + size_t{length}) return std::nullopt;
    std::string body = pending_.substr(4, length);
    pending_.erase(0, 4 + size_t{length});
    return body;
}

}  // namespace pill::testhost
