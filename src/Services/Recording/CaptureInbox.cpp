/*
 * Passes variable-length buffers between two threads through a byte ring without locks. The
 * producer writes a header and the bytes, then publishes them by advancing head_; the consumer
 * copies them out, then frees the room by advancing tail_. Each side stores only its own position,
 * and the release and acquire pairs on the two order the plain memory copies.
 */
#include "Services/Recording/CaptureInbox.h"

#include <algorithm>
#include <cstring>

namespace pill {

// The minimum of 64 bytes keeps the modulo divisor above zero and leaves room for a 20-byte
// header.
CaptureInbox::CaptureInbox(std::shared_ptr<CaptureArrivals> arrivals, size_t capacityBytes)
    : arrivals_(std::move(arrivals)), ring_(std::max<size_t>(capacityBytes, 64)) {
    if (!arrivals_) arrivals_ = std::make_shared<CaptureArrivals>();
    scratch_.reserve(4096);
}

// The caller has checked that the size fits. In a 64-byte ring, 20 bytes at position 60 go to
// indexes 60 to 63 and then 0 to 15.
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

CaptureInbox::Header CaptureInbox::readHeader(uint64_t at) const {
    uint8_t raw[kHeaderBytes];
    copyOut(at, raw, kHeaderBytes);
    Header header{};
    // Copied field by field because the stored header is packed to 20 bytes, while the struct may
    // hold padding. The order must match push().
    std::memcpy(&header.size, raw, sizeof header.size);
    std::memcpy(&header.arrival, raw + sizeof header.size, sizeof header.arrival);
    std::memcpy(&header.arrivalMs, raw + sizeof header.size + sizeof header.arrival, sizeof header.arrivalMs);
    return header;
}

bool CaptureInbox::push(std::span<const uint8_t> pcm) {
    // Counted before the room check, so a dropped buffer leaves a gap in the arrival numbers.
    const uint64_t arrival = arrivals_->count.fetch_add(1, std::memory_order_relaxed);
    const int64_t arrivalMs = arrivals_->clock.uptimeMs();
    const uint64_t head = head_.load(std::memory_order_relaxed);
    // Pairs with the release in takeOldest(): room seen as free has already been read out.
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const size_t needed = kHeaderBytes + pcm.size();
    // head - tail is the number of bytes in use. The first test keeps the size within its 32-bit
    // header field.
    if (pcm.size() > UINT32_MAX || ring_.size() - static_cast<size_t>(head - tail) < needed) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const auto size = static_cast<uint32_t>(pcm.size());
    uint8_t raw[kHeaderBytes];
    std::memcpy(raw, &size, sizeof size);
    std::memcpy(raw + sizeof size, &arrival, sizeof arrival);
    std::memcpy(raw + sizeof size + sizeof arrival, &arrivalMs, sizeof arrivalMs);
    copyIn(head, raw, kHeaderBytes);
    if (!pcm.empty()) copyIn(head + kHeaderBytes, pcm.data(), pcm.size());
    // Stored last, so the consumer cannot see the new position before the header and bytes are in
    // place.
    head_.store(head + needed, std::memory_order_release);
    return true;
}

std::optional<uint64_t> CaptureInbox::oldestArrival() const {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return std::nullopt;
    return readHeader(tail).arrival;
}

bool CaptureInbox::takeOldest(const Take& take) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    const Header header = readHeader(tail);
    scratch_.resize(header.size);
    if (header.size > 0) copyOut(tail + kHeaderBytes, scratch_.data(), header.size);
    tail += kHeaderBytes + header.size;
    // Free the room before the buffer is handled, so the capture can go on writing meanwhile.
    tail_.store(tail, std::memory_order_release);
    // The span refers to scratch_, which the next call overwrites, so `take` must copy whatever it
    // keeps.
    take(scratch_, header.arrivalMs);
    return true;
}

}  // namespace pill
