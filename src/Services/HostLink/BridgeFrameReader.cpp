/*
 * Collects received bytes in one buffer and cuts frames by moving a start offset over it, so that
 * several frames from one read cost no shifting of the rest. The caller appends, then calls next()
 * until it stops returning frames.
 */
#include "Services/HostLink/BridgeFrameReader.h"

#include "Services/HostLink/BridgeFrame.h"

namespace pill {

void BridgeFrameReader::append(std::string_view bytes) {
    // Drop what was already cut before growing, so the buffer never holds more than one frame plus
    // one read.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        // Only a cut part of at least half is erased: with 60 of 100 bytes cut, 40 move.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

BridgeFrameReader::Result BridgeFrameReader::next() {
    Result result;
    if (bufferedBytes() < BridgeFrame::kHeaderSize) return result;
    const uint32_t length = BridgeFrame::readLength(buffer_.data() + start_);
    result.length = length;
    if (length == 0 || length > BridgeFrame::kMaxBodyLength) {
        // The offset stays put, so the next call meets the same header again.
        result.status = Status::invalidLength;
        return result;
    }
    // The subtraction cannot wrap, since a whole header is known to be buffered.
    if (bufferedBytes() - BridgeFrame::kHeaderSize < length) return result;
    result.status = Status::frame;
    result.body.assign(buffer_, start_ + BridgeFrame::kHeaderSize, length);
    start_ += BridgeFrame::kHeaderSize + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return result;
}

void BridgeFrameReader::clear() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
}

}  // namespace pill
