#include "Services/Recording/CaptureInbox.h"

#include <algorithm>
#include <cstring>

namespace pill {

namespace {
constexpr size_t kHeader = sizeof(uint32_t);
}  // namespace

CaptureInbox::CaptureInbox(size_t capacityBytes) : ring_(std::max<size_t>(capacityBytes, 64)) {
    scratch_.reserve(4096);
}

void CaptureInbox::copyIn(uint64_t at, const uint8_t* bytes, size_t size) {
    size_t index = static_cast<size_t>(at % ring_.size());
    size_t first = std::min(size, ring_.size() - index);
    std::memcpy(ring_.data() + index, bytes, first);
    if (size > first) std::memcpy(ring_.data(), bytes + first, size - first);
}

void CaptureInbox::copyOut(uint64_t at, uint8_t* bytes, size_t size) const {
    size_t index = static_cast<size_t>(at % ring_.size());
    size_t first = std::min(size, ring_.size() - index);
    std::memcpy(bytes, ring_.data() + index, first);
    if (size > first) std::memcpy(bytes + first, ring_.data(), size - first);
}

bool CaptureInbox::push(std::span<const uint8_t> pcm) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const size_t needed = kHeader + pcm.size();
    if (pcm.size() > UINT32_MAX || ring_.size() - static_cast<size_t>(head - tail) < needed) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const auto size = static_cast<uint32_t>(pcm.size());
    uint8_t header[kHeader];
    std::memcpy(header, &size, kHeader);
    copyIn(head, header, kHeader);
    if (!pcm.empty()) copyIn(head + kHeader, pcm.data(), pcm.size());
    head_.store(head + needed, std::memory_order_release);
    return true;
}

size_t CaptureInbox::drain(const std::function<void(std::span<const uint8_t>)>& take) {
    const uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    size_t count = 0;
    while (tail != head) {
        uint8_t header[kHeader];
        copyOut(tail, header, kHeader);
        uint32_t size = 0;
        std::memcpy(&size, header, kHeader);
        scratch_.resize(size);
        if (size > 0) copyOut(tail + kHeader, scratch_.data(), size);
        tail += kHeader + size;
        // Free the room before the buffer is handled, so the capture can go on writing meanwhile.
        tail_.store(tail, std::memory_order_release);
        take(scratch_);
        ++count;
    }
    return count;
}

}  // namespace pill
