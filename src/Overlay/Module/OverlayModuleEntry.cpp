// The entry point of the overlay module (plovin-pill-overlay.so): the table through which the helper
// reaches the toolkit's application object and the overlay panel.
#include "Overlay/DesktopApplication.h"
#include "Overlay/OverlayPanelFactory.h"
#include "OverlayModule.h"

namespace {

pill::DesktopApplication* makeApplication(const char* programPath) {
    return new pill::DesktopApplication(programPath);
}

void runApplication(pill::DesktopApplication& application, pill::MainLoop& loop,
                    const std::function<void(int)>& displayLost) {
    application.run(loop, displayLost);
}

void destroyApplication(pill::DesktopApplication* application) { delete application; }

const pill::OverlayModuleTable table = {
    pill::OverlayModuleTable::currentVersion, makeApplication, runApplication, destroyApplication,
    pill::makeDesktopOverlayPanel,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const pill::OverlayModuleTable* pill_overlay_module_table() {
    return &table;
}
