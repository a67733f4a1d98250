/*
 * Turns JSON messages into length-prefixed frames and received bodies back into JSON. Parsing
 * feeds the library's events through a builder that counts the open containers; encoding vets the
 * document first, then dumps it and puts the length in front. Neither direction throws on bad
 * input: both answer with an empty optional.
 */
#include "Services/HostLink/BridgeFrame.h"

#include <cmath>
#include <vector>

namespace pill {

namespace {

// The library's own document builder, stopped as soon as arrays and objects nest too deep.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
    DepthLimitedBuilder(nlohmann::json& root, int maxDepth) : Base(root, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

    // enter() runs before the base builder, so a container that is too deep is never created;
    // returning false makes the parser stop there.
    bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
    bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
    bool end_object() {
        // Closing gives the level back, so siblings do not add up: [[],[]] reaches depth 2, not 3.
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool tooDeep() const { return tooDeep_; }

private:
    bool enter() {
        // With a limit of 256 the 256th open container still passes and the 257th sets the flag,
        // which stays set.
        if (++depth_ > maxDepth_) tooDeep_ = true;
        return !tooDeep_;
    }
    const int maxDepth_;
    int depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

std::optional<nlohmann::json> BridgeFrame::parseBody(std::string_view body) {
    nlohmann::json value;
    DepthLimitedBuilder builder(value, kMaxNestingDepth);
    const bool parsed = nlohmann::json::sax_parse(body, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
    // Exceptions are off in the builder, so a syntax error shows up here as a false result; strict
    // parsing also rejects text after the value.
    if (!parsed || builder.tooDeep() || builder.is_errored()) return std::nullopt;
    return value;
}

bool BridgeFrame::isSendable(const nlohmann::json& message) {
    if (!message.is_object()) return false;
    std::vector<const nlohmann::json*> pending{&message};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_number_float()) {
            if (!std::isfinite(value->get<double>())) return false;
        } else if (value->is_structured()) {
            // Children wait on the heap as pointers into the message, which stay valid because
            // nothing changes it during the walk.
            for (const auto& child : *value) pending.push_back(&child);
        } else if (value->is_binary() || value->is_discarded()) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> BridgeFrame::encode(const nlohmann::json& message) {
    // This check must come before the dump, which would write NaN or infinity as null without
    // reporting an error.
    if (!isSendable(message)) return std::nullopt;
    std::string body;
    try {
        // Strict: a string that is not valid UTF-8 makes the message unsendable instead of being altered.
        body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (body.size() > UINT32_MAX) return std::nullopt;
    std::string frame(kHeaderSize, '\0');
    writeLength(static_cast<uint32_t>(body.size()), frame.data());
    frame += body;
    return frame;
}

uint32_t BridgeFrame::readLength(const char* header) {
    const auto* b = reinterpret_cast<const unsigned char*>(header);
    // The bytes 00 00 01 02 give 258. Reading them as unsigned keeps a byte of 0x80 or more from
    // turning negative.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void BridgeFrame::writeLength(uint32_t length, char* header) {
    header[0] = static_cast<char>((length >> 24) & 0xFF);
    header[1] = static_cast<char>((length >> 16) & 0xFF);
    header[2] = static_cast<char>((length >> 8) & 0xFF);
    header[3] = static_cast<char>(length & 0xFF);
}

}  // namespace pill
