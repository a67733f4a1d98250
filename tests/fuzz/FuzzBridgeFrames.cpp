// Fuzzes the host link's receiving side: frame cutting and the dispatch of whatever the bodies hold
// (events, requests answered at once, twice or never, responses to a waiting request, pings, pongs).
//
// Each input is fed whole to a frame reader and in pieces (cut where the input's own bytes say) to a
// second one, which must cut the same frames; then it goes through the client's receive path as if a
// host had sent it. No handler may see a payload nested deeper than the link's limit; the seeds and the
// dictionary beside the target (tests/fuzz/CMakeLists.txt) nest past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/BrokenPipe.h"
#include "Services/HostLink/BridgeFrame.h"
#include "Services/HostLink/BridgeFrameReader.h"
#include "Services/HostLink/NativeBridgeClient.h"

using namespace pill;

namespace {

std::vector<BridgeFrameReader::Result> cutAll(BridgeFrameReader& reader) {
    std::vector<BridgeFrameReader::Result> out;
    while (true) {
        auto r = reader.next();
        if (r.status == BridgeFrameReader::Status::needMore) break;
        const bool stop = r.status == BridgeFrameReader::Status::invalidLength;
        out.push_back(std::move(r));
        if (stop) break;
    }
    return out;
}

void checkSplitReads(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    BridgeFrameReader whole;
    whole.append(bytes);
    auto expected = cutAll(whole);

    BridgeFrameReader pieces;
    std::vector<BridgeFrameReader::Result> got;
    size_t at = 0;
    while (at < size && (got.empty() || got.back().status != BridgeFrameReader::Status::invalidLength)) {
        const size_t step = 1 + data[at] % 7;
        const size_t take = std::min(step, size - at);
        pieces.append(bytes.substr(at, take));
        at += take;
        for (auto& r : cutAll(pieces)) got.push_back(std::move(r));
    }
    if (got.size() != expected.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].status != expected[i].status || got[i].body != expected[i].body ||
            got[i].length != expected[i].length) {
            std::abort();
        }
    }
}

// Arrays and objects inside each other, counted without recursion.
int nestingDepth(const nlohmann::json& value) {
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
    int deepest = 0;
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *v) pending.push_back({&child, depth + 1});
    }
    return deepest;
}

// A handler never sees a payload nested deeper than the link lets through (the envelope is one level).
void checkDepth(const nlohmann::json& payload) {
    if (!payload.is_object() || nestingDepth(payload) > BridgeFrame::kMaxNestingDepth - 1) std::abort();
}

struct Harness {
    ManualClock clock;
    std::unique_ptr<NativeBridgeClient> client;
    std::vector<NativeBridgeClient::ReplyFunction> unanswered;

    Harness() {
        ignoreBrokenPipeSignal();
        NativeBridgeClient::Options options;
        options.clock = &clock;
        options.log = [](BridgeLogStream, std::string_view) {};
        // A TCP client that is never started: every send fails for want of a connection, as while the
        // link is backing off; parsing and dispatch run exactly as on a live link.
        client = std::make_unique<NativeBridgeClient>("127.0.0.1", 9, options);
        client->onEvent = [](const std::string& name, const nlohmann::json& payload) {
            checkDepth(payload);
            (void)name;
        };
        client->onRequest = [this](const std::string& name, const nlohmann::json& payload,
                                   NativeBridgeClient::ReplyFunction reply) {
            checkDepth(payload);
            switch (name.size() % 3) {
                case 0:
                    reply(BridgeRequestReply::ok(payload));
                    break;
                case 1:
                    reply(BridgeRequestReply::error("E", name));
                    reply(BridgeRequestReply::ok());
                    break;
                default:
                    if (unanswered.size() < 64) unanswered.push_back(std::move(reply));
                    break;
            }
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness();  // lives for the whole run
    checkSplitReads(data, size);
    // A fresh receive buffer for every input, and one waiting request that a fuzzed response may match;
    // the previous input's request times out here, so timers never pile up.
    harness->clock.advance(100);
    harness->client->stop();
    harness->client->request("marlet.getStatus", std::nullopt, 100, [](std::optional<nlohmann::json>) {});
    // Even first byte: the rest is the raw byte stream. Odd: the rest is a list of bodies separated by
    // new lines, each sent behind its true length, so that the fuzzer reaches the dispatcher without
    // having to learn the header (an empty body still makes a zero length).
    std::string stream;
    if (size > 0 && (data[0] & 1) != 0) {
        std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
        while (true) {
            const size_t end = rest.find('\n');
            const std::string_view body = rest.substr(0, end);
            char header[BridgeFrame::kHeaderSize];
            BridgeFrame::writeLength(static_cast<uint32_t>(body.size()), header);
            stream.append(header, sizeof header).append(body);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    } else {
        stream.assign(reinterpret_cast<const char*>(data), size);
    }
    harness->client->receiveForTesting(stream);
    for (auto& reply : harness->unanswered) reply(BridgeRequestReply::ok());
    harness->unanswered.clear();
    return 0;
}
