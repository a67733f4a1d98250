#pragma once
// What the application core asks of the overlay's window: the panel that shows the widget. The core never
// sees the toolkit behind it; the helper's start-up creates the real one when a display is available, and
// without a display there is none (every caller checks).
#include <functional>
#include <memory>

namespace pill {

class BridgeAppState;
class OverlayStateStore;
class OverlayLayoutPreferencesStore;

class OverlayPanelControl {
public:
    virtual ~OverlayPanelControl() = default;
    // Brings the panel to the front without taking the focus; cancels a pending hide.
    virtual void show() = 0;
    // Orders the panel out at once; cancels nothing.
    virtual void hide() = 0;
    // A visible panel is ordered out, a hidden one is ordered to the front; presentation, frame and pending
    // work are left as they are.
    virtual void toggle() = 0;
};

// Builds the panel over the core's state; main thread only. The stores outlive the panel.
using OverlayPanelFactory = std::function<std::unique_ptr<OverlayPanelControl>(
    BridgeAppState& appState, OverlayStateStore& overlayStateStore, OverlayLayoutPreferencesStore& layoutStore)>;

}  // namespace pill
