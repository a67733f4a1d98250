#pragma once
// A failure of the local store: SQLite's primary result code and its message.
// what() is "sqlite error <code>: <message>".
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pill {

class LocalStoreError : public std::runtime_error {
public:
    LocalStoreError(int32_t code, std::string message)
        : std::runtime_error("sqlite error " + std::to_string(code) + ": " + message),
          code_(code),
          message_(std::move(message)) {}

    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    // SQLITE_BUSY (5) or SQLITE_LOCKED (6): another connection holds the lock.
    bool isBusy() const { return code_ == 5 || code_ == 6; }

private:
    int32_t code_;
    std::string message_;
};

}  // namespace pill
