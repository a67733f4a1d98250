#include "Overlay/OverlayPanelFactory.h"

#include "Overlay/DesktopSettings.h"
#include "Overlay/OverlayActions.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/OverlayWindowController.h"
#include "Overlay/PanelScreens.h"
#include "Platform/MainLoop.h"

namespace pill {

namespace {

// Everything the desktop's panel needs, owned together; members are destroyed in reverse order, the
// controller (and its screens' timers) before the ticker they run on.
class DesktopOverlayPanel final : public OverlayPanelControl {
public:
    DesktopOverlayPanel(BridgeAppState& appState, OverlayStateStore& overlayStateStore,
                        OverlayLayoutPreferencesStore& layoutStore, MainLoop& mainLoop)
        : actions_(OverlayActions::forBridgeAppState(appState)),
          ticker_(mainLoop.clock(), OverlayTicker::Drive::realTimers),
          controller_(OverlayWindowController::Environment{*actions_, overlayStateStore, layoutStore, mainLoop,
                                                           ticker_, PanelScreens::desktop(),
                                                           settings_.appearance()}) {
        QObject::connect(&settings_, &DesktopSettings::changed, &settings_,
                         [this] { controller_.contentView().setAppearance(settings_.appearance()); });
    }

    void show() override { controller_.show(); }
    void hide() override { controller_.hide(); }
    void toggle() override { controller_.toggle(); }

private:
    std::unique_ptr<OverlayActions> actions_;
    DesktopSettings settings_;
    OverlayTicker ticker_;
    OverlayWindowController controller_;
};

}  // namespace

std::unique_ptr<OverlayPanelControl> makeDesktopOverlayPanel(BridgeAppState& appState,
                                                             OverlayStateStore& overlayStateStore,
                                                             OverlayLayoutPreferencesStore& layoutStore,
                                                             MainLoop& mainLoop) {
    return std::make_unique<DesktopOverlayPanel>(appState, overlayStateStore, layoutStore, mainLoop);
}

}  // namespace pill
