/*
 * Starts threads through one gate, where a shared count can make a start fail.
 */
#include "Platform/ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace pill {

namespace {
std::atomic<int> refusals{0};
}  // namespace

std::thread startThread(std::function<void()> body) {
    int left = refusals.load();
    // A failed exchange reloads `left`, so concurrent starts each take one refusal and the count
    // stops at zero.
    while (left > 0 && !refusals.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
}

void refuseThreadStartsForTesting(int count) { refusals.store(count); }

}  // namespace pill
