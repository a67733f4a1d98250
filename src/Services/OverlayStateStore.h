#pragma once
// What the overlay shows and, for the prompt, which application triggered it.
//
// `presentation` and `promptTriggeringApp` publish every assignment to their subscribers. `set` ignores a
// presentation equal to the current one (no assignment, no notification, no log line); otherwise it
// assigns it, clears the application name unless the new presentation is the prompt (after subscribers
// have seen the presentation), and prints "[MacHelper] overlay presentation source=<source>
// next=<log text>" on standard output. `setPrompt` assigns the name first (always, also an unchanged or
// absent one), so a showing prompt can change its application without a log line.
//
// Thread contract: main thread only; subscribers are called on it, at each assignment.
#include <optional>
#include <string>

#include "Platform/Observable.h"
#include "Services/OverlayPresentation.h"

namespace pill {

class OverlayStateStore {
public:
    OverlayStateStore() = default;
    OverlayStateStore(const OverlayStateStore&) = delete;
    OverlayStateStore& operator=(const OverlayStateStore&) = delete;

    void set(const OverlayPresentation& next, const std::string& source);
    void setPrompt(std::optional<std::string> appName, const std::string& source);

    Observable<OverlayPresentation> presentation{OverlayPresentation::hidden()};
    Observable<std::optional<std::string>> promptTriggeringApp{std::nullopt};
};

}  // namespace pill
