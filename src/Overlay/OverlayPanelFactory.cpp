#include "Overlay/OverlayPanelFactory.h"

#include "Overlay/DesktopApplication.h"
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
struct PanelParts {
    PanelParts(BridgeAppState& appState, OverlayStateStore& overlayStateStore,
               OverlayLayoutPreferencesStore& layoutStore, MainLoop& mainLoop)
        : actions(OverlayActions::forBridgeAppState(appState)),
          ticker(mainLoop.clock(), OverlayTicker::Drive::realTimers),
          controller(OverlayWindowController::Environment{*actions, overlayStateStore, layoutStore, mainLoop, ticker,
                                                          PanelScreens::desktop(), settings.appearance()}) {
        QObject::connect(&settings, &DesktopSettings::changed, &settings,
                         [this] { controller.contentView().setAppearance(settings.appearance()); });
    }

    std::unique_ptr<OverlayActions> actions;
    DesktopSettings settings;
    OverlayTicker ticker;
    OverlayWindowController controller;
};

class DesktopOverlayPanel final : public OverlayPanelControl {
public:
    DesktopOverlayPanel(BridgeAppState& appState, OverlayStateStore& overlayStateStore,
                        OverlayLayoutPreferencesStore& layoutStore, MainLoop& mainLoop)
        : parts_(std::make_unique<PanelParts>(appState, overlayStateStore, layoutStore, mainLoop)) {}

    ~DesktopOverlayPanel() override {
        // Without its X server Qt must not run again, not even to destroy the widgets: the panel lets go of
        // the core's state and loop, and its toolkit objects stay until the process ends.
        if (DesktopApplication::displayLost()) {
            parts_->controller.abandon();
            (void)parts_.release();
        }
    }

    void show() override { parts_->controller.show(); }
    void hide() override { parts_->controller.hide(); }
    void toggle() override { parts_->controller.toggle(); }

private:
    std::unique_ptr<PanelParts> parts_;
};

}  // namespace

std::unique_ptr<OverlayPanelControl> makeDesktopOverlayPanel(BridgeAppState& appState,
                                                             OverlayStateStore& overlayStateStore,
                                                             OverlayLayoutPreferencesStore& layoutStore,
                                                             MainLoop& mainLoop) {
    return std::make_unique<DesktopOverlayPanel>(appState, overlayStateStore, layoutStore, mainLoop);
}

}  // namespace pill
