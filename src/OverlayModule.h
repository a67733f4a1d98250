#pragma once
// The overlay lives in its own shared module beside the helper's binary, so that Qt and everything it
// pulls in are loaded only once a display has been found: without one the helper never maps them, and
// its resident memory stays that of the core. The module offers one C entry point that returns a table of
// functions; the core calls Qt only through it and never includes a Qt header.
//
// A module that cannot be loaded (missing, unreadable, built for another table) is reported with its
// reason; the helper then runs as without a display. A loaded module stays loaded for the life of the
// process: Qt registers process-exit work that must still find its code.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pill {

class BridgeAppState;
class DesktopApplication;
class MainLoop;
class OverlayLayoutPreferencesStore;
class OverlayPanelControl;
class OverlayStateStore;

struct OverlayModuleTable {
    // Raised whenever a member is added, removed or changes its type.
    static constexpr uint32_t currentVersion = 2;

    uint32_t version;
    // The toolkit's application object (DesktopApplication); main thread only, one per process.
    DesktopApplication* (*makeApplication)(const char* programPath);
    // Runs the toolkit's event loop, serving `loop` on it, until `loop` quits. When the X server is lost
    // meanwhile, calls `displayLost` (with xcb's connection error) on this thread instead, from inside the
    // toolkit, which ends the process should it return; the module never calls the toolkit again.
    void (*runApplication)(DesktopApplication& application, MainLoop& loop,
                           const std::function<void(int connectionError)>& displayLost);
    void (*destroyApplication)(DesktopApplication* application);
    // makeDesktopOverlayPanel: needs the application object to exist.
    std::unique_ptr<OverlayPanelControl> (*makePanel)(BridgeAppState& appState, OverlayStateStore& overlayStateStore,
                                                      OverlayLayoutPreferencesStore& layoutStore, MainLoop& mainLoop);
};

class OverlayModule {
public:
    static constexpr const char* fileName = "plovin-pill-overlay.so";
    static constexpr const char* entryPoint = "pill_overlay_module_table";

    // The module beside the running binary (its folder read from /proc/self/exe); empty if that is unknown.
    static std::filesystem::path besideExecutable();

    // Loads `file` and checks its table. On failure returns null and puts the reason in `error`.
    static std::unique_ptr<OverlayModule> load(const std::filesystem::path& file, std::string& error);

    const OverlayModuleTable& table() const { return *table_; }

private:
    explicit OverlayModule(const OverlayModuleTable* table) : table_(table) {}
    const OverlayModuleTable* table_;
};

}  // namespace pill

// The module's one exported symbol.
extern "C" const pill::OverlayModuleTable* pill_overlay_module_table();
