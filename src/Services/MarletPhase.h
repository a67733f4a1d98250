#pragma once
// The host's recording phase as the helper sees it. Only the host reports it (its events and its answer
// to the status request); the helper falls back to idle on its own only when processing goes quiet.
//
// `recording` carries whether the session is paused, `error` the host's message and `completed` the
// note's transaction id (each possibly absent). Two phases are equal when their cases and values are
// equal (two absent values are equal). A plain value: any thread.
#include <optional>
#include <string>

namespace pill {

class MarletPhase {
public:
    enum class Kind { recording, error, completed, idle, processing };

    static MarletPhase recording(bool isPaused) { return MarletPhase(Kind::recording, isPaused, std::nullopt); }
    static MarletPhase error(const std::optional<std::string>& message) {
        return MarletPhase(Kind::error, false, message);
    }
    static MarletPhase completed(const std::optional<std::string>& transactionId) {
        return MarletPhase(Kind::completed, false, transactionId);
    }
    static MarletPhase idle() { return MarletPhase(Kind::idle, false, std::nullopt); }
    static MarletPhase processing() { return MarletPhase(Kind::processing, false, std::nullopt); }

    MarletPhase() = default;  // idle

    Kind kind() const { return kind_; }
    bool isRecording() const { return kind_ == Kind::recording; }
    bool isPaused() const { return kind_ == Kind::recording && isPaused_; }
    // The message of `error`, the transaction id of `completed`; nothing for the other cases.
    const std::optional<std::string>& value() const { return value_; }

    // "idle", "processing", "recording(isPaused: true)", "error(message: <text>)",
    // "completed(transactionId: <id>)", with "nil" for an absent value.
    std::string logText() const;

    bool operator==(const MarletPhase&) const = default;

private:
    MarletPhase(Kind kind, bool isPaused, const std::optional<std::string>& value)
        : kind_(kind), isPaused_(isPaused), value_(value) {}

    Kind kind_ = Kind::idle;
    bool isPaused_ = false;               // recording only
    std::optional<std::string> value_;    // error and completed only
};

}  // namespace pill
