#pragma once
// The screens the panel is placed on, with their work areas. Implementations list them in the toolkit's
// space (origin top-left of the whole desktop, y down), main screen first; the panel's arithmetic reads them
// in screen space (origin bottom-left of the main screen, y up) through mainScreen() and screenHolding().
// `changes` publishes whenever the configuration changed (a screen added, removed or resized, its work
// area changed). desktop() reads QScreen; tests give fixed lists. It also serves the drag handle as its
// OverlayScreens. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Overlay/DragHandle.h"
#include "Platform/Observable.h"
#include "Services/Geometry.h"

namespace pill {

struct PanelScreen {
    Rect frame;            // the whole screen
    Rect visibleFrame;     // without panels and docks
    double topSafeAreaInset = 0;
    bool operator==(const PanelScreen&) const = default;
};

class PanelScreens : public OverlayScreens {
public:
    // Toolkit space, main screen first; empty when there is no screen.
    virtual std::vector<PanelScreen> screens() const = 0;

    // Screen space.
    std::optional<PanelScreen> mainScreen() const;
    // The screen that holds the largest part of `frame` (screen space); nothing when none overlaps it.
    std::optional<PanelScreen> screenHolding(const Rect& frame) const;

    Point primaryBottomLeft() const override;
    std::optional<Rect> visibleFrame(const Rect& windowFrame) const override;

    Observable<uint64_t> changes{0};

    // The desktop's screens (QGuiApplication); needs the application object.
    static std::shared_ptr<PanelScreens> desktop();

protected:
    // Tells the subscribers of `changes`.
    void changed() { changes.set(changes.get() + 1); }
};

}  // namespace pill
