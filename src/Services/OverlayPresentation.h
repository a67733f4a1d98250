#pragma once
// What the overlay shows. `processed` carries the result's transaction id and `error` the host's message,
// each possibly absent; the other cases carry nothing.
//
// Two values are equal when their cases are equal and, for `processed` and `error`, both values are
// absent or both present and equal. A plain value: any thread.
#include <optional>
#include <string>

namespace pill {

class OverlayPresentation {
public:
    enum class Kind { processed, error, hidden, prompt, recording, processing };

    static OverlayPresentation processed(const std::optional<std::string>& transactionId) {
        return OverlayPresentation(Kind::processed, transactionId);
    }
    static OverlayPresentation error(const std::optional<std::string>& message) {
        return OverlayPresentation(Kind::error, message);
    }
    static OverlayPresentation hidden() { return OverlayPresentation(Kind::hidden); }
    static OverlayPresentation prompt() { return OverlayPresentation(Kind::prompt); }
    static OverlayPresentation recording() { return OverlayPresentation(Kind::recording); }
    static OverlayPresentation processing() { return OverlayPresentation(Kind::processing); }

    OverlayPresentation() = default;  // hidden

    Kind kind() const { return kind_; }
    // The transaction id of `processed`; nothing for every other case.
    std::optional<std::string> transactionId() const {
        return kind_ == Kind::processed ? value_ : std::nullopt;
    }
    // The message of `error`; nothing for every other case.
    std::optional<std::string> message() const { return kind_ == Kind::error ? value_ : std::nullopt; }

    // "hidden", "prompt", "recording", "processing", "processed(<id>)", "error(<message>)", with "nil"
    // for an absent value.
    std::string logText() const;

    bool operator==(const OverlayPresentation&) const = default;

private:
    explicit OverlayPresentation(Kind kind) : kind_(kind) {}
    OverlayPresentation(Kind kind, const std::optional<std::string>& value) : kind_(kind) {
        if (value) value_.emplace(*value);
    }

    Kind kind_ = Kind::hidden;
    std::optional<std::string> value_;  // only ever set for processed and error
};

}  // namespace pill
