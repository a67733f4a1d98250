/*
 * Keeps unanswered replies under numbers and hands out functions that answer by number. Whoever
 * removes an entry under the lock, handler or close, is the one that calls it.
 */
#include "PendingReplies.h"

#include <vector>

namespace pill {

PendingReplies::Reply PendingReplies::hold(Reply reply) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!closedWith_) {
            id = nextId_++;
            held_.emplace(id, std::move(reply));
        }
    }
    // Numbers start at 1, so 0 means already closed, and the reply has not been moved from.
    if (id == 0) {
        reply(*closedWith_);  // set once, never changed after
        return [](const BridgeRequestReply&) {};
    }
    // A weak reference, so an answer arriving after this object is gone is dropped.
    std::weak_ptr<PendingReplies> weak = weak_from_this();
    return [weak, id](const BridgeRequestReply& answer) {
        auto self = weak.lock();
        if (!self) return;
        if (auto reply = self->take(id)) (*reply)(answer);
    };
}

std::optional<PendingReplies::Reply> PendingReplies::take(uint64_t id) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return std::nullopt;
    Reply reply = std::move(it->second);
    held_.erase(it);
    return reply;
}

void PendingReplies::close(const BridgeRequestReply& answer) {
    std::map<uint64_t, Reply> taken;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!closedWith_) closedWith_ = answer;
        // Emptied under the lock but called outside it, so a reply may call back in here.
        taken.swap(held_);
    }
    for (auto& [id, reply] : taken) reply(answer);
}

}  // namespace pill
