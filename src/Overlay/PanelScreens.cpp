/*
 * Lists the desktop's screens and answers which one a rectangle lies on. Each query calls
 * screens() again, so nothing is cached, and takes its first entry as the main screen, whose
 * bottom-left corner is the origin for the conversion to screen space. Screen signals from Qt only
 * bump the counter in `changes`, which carries no screen data.
 */
#include "Overlay/PanelScreens.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>

#include <algorithm>

#include "Overlay/WidgetGeometry.h"

namespace pill {

namespace {

double overlapArea(const Rect& a, const Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Both sides are checked, since two negative ones would multiply to a positive area;
    // rectangles that only touch count as 0.
    return w > 0 && h > 0 ? w * h : 0;
}

// `corner` has to be the main screen's bottom-left whichever screen is converted, or the screens
// lose their places relative to each other.
PanelScreen toScreenSpace(const PanelScreen& s, Point corner) {
    return PanelScreen{WidgetGeometry::fromToolkitScreen(s.frame, corner),
                       WidgetGeometry::fromToolkitScreen(s.visibleFrame, corner), s.topSafeAreaInset};
}

// In the toolkit's space y grows downwards, so the bottom edge is maxY: a 1920 x 1080 screen at
// (0, 0) gives (0, 1080).
Point bottomLeftOf(const Rect& r) { return Point{r.minX(), r.maxY()}; }

Rect toRect(const QRect& r) { return Rect{double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

class DesktopPanelScreens final : public PanelScreens {
public:
    DesktopPanelScreens() {
        auto* app = qGuiApp;
        const auto watch = [this](QScreen* screen) {
            // context_ is the receiver of the connections, so they end when it is destroyed with
            // this object and no lambda is left with a dangling `this`.
            QObject::connect(screen, &QScreen::geometryChanged, &context_, [this] { changed(); });
            QObject::connect(screen, &QScreen::availableGeometryChanged, &context_, [this] { changed(); });
        };
        for (QScreen* screen : QGuiApplication::screens()) watch(screen);
        QObject::connect(app, &QGuiApplication::screenAdded, &context_, [this, watch](QScreen* screen) {
            watch(screen);
            changed();
        });
        QObject::connect(app, &QGuiApplication::screenRemoved, &context_, [this] { changed(); });
        QObject::connect(app, &QGuiApplication::primaryScreenChanged, &context_, [this] { changed(); });
    }

    std::vector<PanelScreen> screens() const override {
        std::vector<PanelScreen> out;
        const QScreen* primary = QGuiApplication::primaryScreen();
        if (!primary) return out;
        // The desktop reserves nothing at the top that a window must keep clear of.
        out.push_back(PanelScreen{toRect(primary->geometry()), toRect(primary->availableGeometry()), 0});
        for (const QScreen* screen : QGuiApplication::screens()) {
            if (screen == primary) continue;
            out.push_back(PanelScreen{toRect(screen->geometry()), toRect(screen->availableGeometry()), 0});
        }
        return out;
    }

private:
    QObject context_;
};

}  // namespace

std::optional<PanelScreen> PanelScreens::mainScreen() const {
    const auto all = screens();
    if (all.empty()) return std::nullopt;
    return toScreenSpace(all.front(), bottomLeftOf(all.front().frame));
}

std::optional<PanelScreen> PanelScreens::screenHolding(const Rect& frame) const {
    const auto all = screens();
    if (all.empty()) return std::nullopt;
    const Point corner = bottomLeftOf(all.front().frame);
    std::optional<PanelScreen> best;
    double bestArea = 0;
    for (const PanelScreen& s : all) {
        const PanelScreen mapped = toScreenSpace(s, corner);
        const double area = overlapArea(mapped.frame, frame);
        // A strict comparison starting from 0: on equal areas the earlier screen wins, and with no
        // overlap `best` stays empty.
        if (area > bestArea) {
            bestArea = area;
            best = mapped;
        }
    }
    return best;
}

Point PanelScreens::primaryBottomLeft() const {
    const auto all = screens();
    return all.empty() ? Point{0, 0} : bottomLeftOf(all.front().frame);
}

// Unlike screenHolding, this takes and returns toolkit space, so nothing is converted, and it
// falls back to the main screen when the window overlaps none.
std::optional<Rect> PanelScreens::visibleFrame(const Rect& windowFrame) const {
    const auto all = screens();
    if (all.empty()) return std::nullopt;
    const PanelScreen* best = &all.front();
    double bestArea = 0;
    for (const PanelScreen& s : all) {
        const double area = overlapArea(s.frame, windowFrame);
        if (area > bestArea) {
            bestArea = area;
            best = &s;
        }
    }
    return best->visibleFrame;
}

std::shared_ptr<PanelScreens> PanelScreens::desktop() { return std::make_shared<DesktopPanelScreens>(); }

}  // namespace pill
