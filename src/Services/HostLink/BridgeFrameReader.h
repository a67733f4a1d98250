#pragma once
// Cuts whole frames from the front of the received bytes. One read may hold part of a frame (even part
// of its header) or several frames; the reader keeps what it has not cut yet.
//
// The length is checked as soon as the 4 header bytes are there, before any body is awaited: 0 and
// anything above 16 MiB are reported as invalid and nothing after them is cut. Not thread-safe: the
// link uses it from its queue only.
#include <cstdint>
#include <string>
#include <string_view>

namespace pill {

class BridgeFrameReader {
public:
    enum class Status { needMore, frame, invalidLength };
    struct Result {
        Status status = Status::needMore;
        std::string body;         // for Status::frame
        uint32_t length = 0;      // the header's value, for Status::frame and Status::invalidLength
    };

    void append(std::string_view bytes);
    // The next whole frame, or needMore, or invalidLength (which stays the answer until clear()).
    Result next();
    void clear();
    size_t bufferedBytes() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    size_t start_ = 0;  // bytes before it were already cut
};

}  // namespace pill
