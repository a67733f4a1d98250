/*
 * Changes the published presentation and the prompt's application name in a fixed order, so
 * subscribers see a consistent pair when a prompt appears.
 */
#include "Services/OverlayStateStore.h"

#include "Services/HelperLog.h"

namespace pill {

void OverlayStateStore::set(const OverlayPresentation& next, const std::string& source) {
    if (next == presentation.get()) return;
    presentation.set(next);
    if (next.kind() != OverlayPresentation::Kind::prompt) promptTriggeringApp.set(std::nullopt);
    HelperLog::writeStdout("overlay presentation source=" + source + " next=" + next.logText());
}

void OverlayStateStore::setPrompt(std::optional<std::string> appName, const std::string& source) {
    // Assigned before the presentation, so a subscriber told of the prompt already finds its
    // application name.
    promptTriggeringApp.set(std::move(appName));
    set(OverlayPresentation::prompt(), source);
}

}  // namespace pill
