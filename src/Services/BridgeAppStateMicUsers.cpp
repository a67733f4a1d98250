// The microphone users and the choice of the application a prompt is about.
#include <algorithm>

#include "Services/BridgeAppState.h"
#include "Services/LogText.h"

namespace pill {

void BridgeAppState::handleMicUsersChanged(const MicUserSet& current, const MicUserSet& added) {
    const bool wasInUse = isMicInUse_;
    const std::optional<std::string> previousTrigger = triggeringAppName_;

    micUsers_ = current;
    isMicInUse_ = !current.empty();

    // A dismissal lasts as long as the dismissed application keeps the microphone.
    std::set<std::string> activeKeys;
    for (const auto& user : current) {
        if (auto key = normalizedPromptAppName(user.displayName)) activeKeys.insert(*key);
    }
    std::erase_if(dismissedApps_, [&](const std::string& key) {
        return key.empty() ? !isMicInUse_ : activeKeys.count(key) == 0;
    });

    if (!current.empty()) {
        if (!wasInUse) {
            // A new meeting: whatever the host held for the last one no longer stands.
            hasPendingStartCommand_ = false;
            pendingStartCommandCount_ = 0;
        }
        // While the host records, the prompt's application is the one the recording is about.
        if (!phase.get().isRecording()) {
            if (auto arriving = arrivingTrigger(added)) {
                triggeringAppName_ = arriving->displayName;
            } else {
                const bool stillUsing =
                    triggeringAppName_ && std::any_of(current.begin(), current.end(), [&](const MicUser& user) {
                        return user.displayName == *triggeringAppName_;
                    });
                if (!stillUsing) {
                    auto fallback = fallbackTrigger(current);
                    triggeringAppName_ = fallback ? std::optional<std::string>(fallback->displayName) : std::nullopt;
                }
            }
        }
        if (!wasInUse) {
            std::vector<std::string> names;
            for (const auto& user : current) names.push_back(user.displayName);
            std::sort(names.begin(), names.end());
            std::string joined;
            for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
            logWidgetTelemetry("meeting_mic_acquired", {{"meeting_app", joined}});
        }
    } else {
        triggeringAppName_.reset();
        dismissedApps_.clear();
        if (wasInUse) logWidgetTelemetry("meeting_mic_released", {{"meeting_app", previousTrigger.value_or("")}});
    }

    refreshOverlayVisibility();

    if (isMicInUse_ != wasInUse) {
        const bool inUse = isMicInUse_;
        post([inUse](BridgeAppState& self) {
            self.sendEventThen("microphone.usage.changed", {{"isInUse", inUse}, {"source", "microphone"}},
                               [inUse](BridgeAppState& state, bool) {
                                   state.print("-> event microphone.usage.changed isInUse=" + boolText(inUse));
                               });
        });
    }

    if (!current.empty() && !added.empty()) {
        post([](BridgeAppState& self) {
            self.fetchMarletStatus([](BridgeAppState& state, std::optional<MarletStatusSnapshot> snapshot) {
                state.applyStatusReply(snapshot);
            });
        });
    }

    if (current.empty() && wasInUse) {
        // The meeting application let go of the microphone: a recording of it (or one about to start)
        // has nothing left to record. The stop names the application that was recorded.
        if (phase.get().isRecording() || hasPendingStartCommand_) stopRecording("mic_released", previousTrigger);
        hasPendingStartCommand_ = false;
        pendingStartCommandCount_ = 0;
        refreshOverlayVisibility();
    }
}

std::vector<MicUser> BridgeAppState::sortedById(const MicUserSet& users) const {
    std::vector<MicUser> sorted(users.begin(), users.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const MicUser& a, const MicUser& b) { return a.id < b.id; });
    return sorted;
}

std::optional<MicUser> BridgeAppState::arrivingTrigger(const MicUserSet& added) const {
    for (const auto& user : sortedById(added)) {
        if (!deps_.disabledApps.isDisabled(user.displayName)) return user;
    }
    return std::nullopt;
}

std::optional<MicUser> BridgeAppState::fallbackTrigger(const MicUserSet& current) const {
    auto sorted = sortedById(current);
    for (const auto& user : sorted) {
        if (!deps_.disabledApps.isDisabled(user.displayName)) return user;
    }
    if (sorted.empty()) return std::nullopt;
    return sorted.front();
}

}  // namespace pill
