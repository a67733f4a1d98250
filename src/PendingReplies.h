#pragma once
// The host's requests that have been taken in but not answered yet (their handler runs on the main
// thread, a worker or the recorder's queue), so that termination can answer every one of them while the
// link can still carry the answer.
//
// Thread contract: every method may be called from any thread. A reply given through hold() is called
// at most once: by its handler, or by close(), whichever comes first.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Services/HostLink/BridgeRequestReply.h"

namespace pill {

class PendingReplies : public std::enable_shared_from_this<PendingReplies> {
public:
    using Reply = std::function<void(const BridgeRequestReply&)>;

    static std::shared_ptr<PendingReplies> create() { return std::shared_ptr<PendingReplies>(new PendingReplies()); }

    // Keeps `reply` until it is answered and returns the function its handler answers through. Once
    // closed, `reply` gets the closing answer at once (and the returned function does nothing).
    Reply hold(Reply reply);
    // Answers every reply still held with `answer`, and every later one at once.
    void close(const BridgeRequestReply& answer);

private:
    PendingReplies() = default;
    std::optional<Reply> take(uint64_t id);

    std::mutex mutex_;
    std::map<uint64_t, Reply> held_;
    uint64_t nextId_ = 1;
    std::optional<BridgeRequestReply> closedWith_;
};

}  // namespace pill
