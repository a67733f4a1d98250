#pragma once
// The prompt: "Record <app>?" with a Start button, counting down 25 s before it asks to be dismissed
// ("auto_timeout"). Start freezes the countdown, shows "Starting…" with a spinner, disables the button and
// waits at most 10 s for the screen to be replaced ("start_timeout"). The close badge asks with
// "close_button"; the "More options" menu in the side slot offers "Don't ask for <app>" (when there is a
// name) and "Reset ignored apps". Every outcome leaves through the actions; durations are parameters so
// tests run them short. Appearing (shown) starts the countdown; starting to leave freezes it, cancels a
// pending start and closes the menu; disappearing (hidden) resets everything. Main thread only.
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "Overlay/OverlayCountdown.h"
#include "Overlay/OverlayWidget.h"
#include "Overlay/WidgetControls.h"

namespace pill {

class OverlayText;

struct PromptActions {
    std::function<void()> onStart;
    std::function<void(const QString& reason)> onDismiss;
    std::function<void()> onOpenApp;
    std::function<void(const QString& appName)> onDisableApp;
    std::function<void()> onResetDisabledApps;
};

struct PromptDurations {
    double total = 25;
    double startTimeout = 10;
    double interval = 0.05;
};

class PromptOverlayView final : public OverlayWidget {
    Q_OBJECT
public:
    static constexpr double titleMaxWidth = 200;

    PromptOverlayView(const OverlayWidgetEnvironment& environment, std::optional<QString> appName,
                      PromptActions actions, PromptDurations durations = {}, QWidget* parent = nullptr);
    ~PromptOverlayView() override;

    // Updates the title and the menu in place; the countdown goes on.
    void setAppName(std::optional<QString> appName);

    static QString title(const std::optional<QString>& appName);
    static std::vector<WidgetMenuItem> menuItems(const std::optional<QString>& appName,
                                                 const PromptActions& actions);

    bool isStarting() const { return isStarting_; }
    const OverlayCountdown& countdownState() const { return *countdown_; }
    bool hasPendingStartTimeout() const { return startTimeout_ != 0; }
    WidgetButton* startButton() const { return start_; }
    WidgetMenuButton* menuButton() const { return menu_; }
    OverlayText* titleText() const { return title_; }
    void setColorScheme(ColorScheme scheme) override;

protected:
    void appeared() override;
    void left() override;
    void startedLeaving() override;

private:
    void handleStart();
    void setStarting(bool starting);
    void cancelStartTimeout();

    std::optional<QString> appName_;
    PromptActions actions_;
    PromptDurations durations_;
    OverlayCountdown* countdown_;
    bool isStarting_ = false;
    OverlayTicker::Id startTimeout_ = 0;
    WidgetButton* logo_ = nullptr;
    OverlayText* title_ = nullptr;
    WidgetButton* start_ = nullptr;
    WidgetMenuButton* menu_ = nullptr;
};

}  // namespace pill
