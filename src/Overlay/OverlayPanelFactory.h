#pragma once
// The overlay panel on the desktop, built over the core's state: the window controller with its root view,
// the overlay's ticker on the main loop's clock, the desktop's screens and its dark/light and reduce-motion
// settings (followed while the panel lives). Needs the QApplication to exist; main thread only. The state
// and the stores outlive the panel.
#include <memory>

#include "Services/OverlayPanelControl.h"

namespace pill {

class BridgeAppState;
class MainLoop;
class OverlayLayoutPreferencesStore;
class OverlayStateStore;

std::unique_ptr<OverlayPanelControl> makeDesktopOverlayPanel(BridgeAppState& appState,
                                                             OverlayStateStore& overlayStateStore,
                                                             OverlayLayoutPreferencesStore& layoutStore,
                                                             MainLoop& mainLoop);

}  // namespace pill
