// The panel on a real X server (a private Xvfb; no window manager unless a test brings the stand-in or
// openbox): it is mapped where the controller puts it without taking the focus from a focused ordinary
// window; it is override-redirect, out of any window manager's hands, and keeps itself directly above the
// topmost ordinary window, below override-redirect ones such as a screen locker's; its input shape is the
// widget's hot rectangle, so a click in the panel but outside the widget reaches the window below; with no
// widget shown nothing of the panel takes the pointer. Without a compositing manager only what the widget
// paints is part of the window, so the panel's transparent room shows the window below instead of black;
// with one the whole panel is there and blended. On a monitor shown at twice the scale both shapes are in
// the monitor's pixels, also when the panel gets there already made. Saved places are measured from the
// main monitor's corner, wherever the others lie.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QToolTip>

#include <xcb/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayWidget.h"
#include "support/X11Server.h"
#include "unit/OverlayPanel/PanelTestSupport.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;

namespace {

// One server and one application object for the whole program: the toolkit connects to one display once.
Xvfb& server() {
    static Xvfb* s = new Xvfb("1280x800x24");
    return *s;
}

bool startDesktop() {
    static const bool started = [] {
        if (server().display().empty()) return false;
        setenv("DISPLAY", server().display().c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "xcb");
        // As a user scales one monitor; only the monitor of that name is scaled, once a test lays it out.
        qputenv("QT_SCREEN_SCALE_FACTORS", "HiDPI=2");
        overlayApplication();
        return QGuiApplication::platformName() == "xcb";
    }();
    return started;
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The colour the ordinary window below the panel is filled with.
constexpr uint32_t belowColour = 0x3A7D44;

// The test's own client of the display: an ordinary window that covers the screen, has the focus, is
// filled with `belowColour` and records the button presses it gets.
class OrdinaryWindow {
public:
    explicit OrdinaryWindow(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        const uint32_t values[] = {belowColour, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        sync();
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        sync();
    }
    ~OrdinaryWindow() { xcb_disconnect(c_); }

    xcb_window_t id() const { return window_; }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t focus() {
        auto* reply = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        const xcb_window_t w = reply ? reply->focus : XCB_NONE;
        free(reply);
        return w;
    }
    // The presses this window got since the last call, in root coordinates.
    std::vector<QPoint> presses() {
        std::vector<QPoint> out;
        for (const auto& [x, y] : takeButtonPresses(c_, window_)) out.emplace_back(x, y);
        return out;
    }
    bool isViewable(xcb_window_t w) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return viewable;
    }
    // The window's rectangle on the root window.
    QRect rootGeometry(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
        QRect r;
        if (g && t) r = QRect(t->dst_x, t->dst_y, g->width, g->height);
        free(g);
        free(t);
        return r;
    }
    bool isOverrideRedirect(xcb_window_t w) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool overrideRedirect = reply && reply->override_redirect;
        free(reply);
        return overrideRedirect;
    }
    std::vector<QRect> inputShape(xcb_window_t w) { return shape(w, XCB_SHAPE_SK_INPUT); }
    std::vector<QRect> shape(xcb_window_t w, xcb_shape_kind_t kind) {
        std::vector<QRect> out;
        auto* reply = xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, w, kind), nullptr);
        if (!reply) return out;
        const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
        for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
            out.emplace_back(r[i].x, r[i].y, r[i].width, r[i].height);
        free(reply);
        return out;
    }
    std::vector<uint32_t> property(xcb_window_t w, const char* name, xcb_atom_t type) {
        std::vector<uint32_t> out;
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, internAtom(c_, name), type, 0, 64), nullptr);
        if (!reply) return out;
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        out.assign(v, v + xcb_get_property_value_length(reply) / 4);
        free(reply);
        return out;
    }
    // The root's children, bottom to top.
    std::vector<xcb_window_t> stacking() {
        std::vector<xcb_window_t> out;
        auto* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!reply) return out;
        const xcb_window_t* children = xcb_query_tree_children(reply);
        out.assign(children, children + xcb_query_tree_children_length(reply));
        free(reply);
        return out;
    }
    // Whether a viewable window that is not override-redirect is stacked above `w`.
    bool hasOrdinaryWindowAbove(xcb_window_t w) {
        const auto stack = stacking();
        for (auto at = std::find(stack.begin(), stack.end(), w); at != stack.end(); ++at)
            if (*at != w && isViewable(*at) && !isOverrideRedirect(*at)) return true;
        return false;
    }
    // Whether `w` or a window in it carries WM_STATE: it is a window manager's client or a frame holding one.
    bool holdsClient(xcb_window_t w) {
        auto* state = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                                             nullptr);
        const bool carries = state && state->type != XCB_NONE;
        free(state);
        if (carries) return true;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        if (!tree) return false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const std::vector<xcb_window_t> inside(children, children + xcb_query_tree_children_length(tree));
        free(tree);
        return std::any_of(inside.begin(), inside.end(), [&](xcb_window_t child) { return holdsClient(child); });
    }
    // Whether a viewable window a window manager handles (not override-redirect, or holding a client) is
    // stacked above `w`.
    bool hasManagedWindowAbove(xcb_window_t w) {
        const auto stack = stacking();
        for (auto at = std::find(stack.begin(), stack.end(), w); at != stack.end(); ++at)
            if (*at != w && isViewable(*at) && (!isOverrideRedirect(*at) || holdsClient(*at))) return true;
        return false;
    }
    // Where `w` is in the stacking order, from 0 at the bottom; -1 when it is no child of the root.
    int stackIndex(xcb_window_t w) {
        const auto stack = stacking();
        const auto at = std::find(stack.begin(), stack.end(), w);
        return at == stack.end() ? -1 : static_cast<int>(at - stack.begin());
    }
    // Restacks `w` as another program asks for it (through the window manager when there is one): on top
    // of all, or directly below `sibling`.
    void raise(xcb_window_t w) {
        const uint32_t values[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, values);
        sync();
    }
    void stackBelow(xcb_window_t w, xcb_window_t sibling) {
        const uint32_t values[] = {sibling, XCB_STACK_MODE_BELOW};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        sync();
    }
    // An override-redirect window of this client, mapped at `r` on top of all: a screen locker's, or
    // another program's menu or tooltip.
    xcb_window_t mapOverrideRedirect(const QRect& r) {
        const xcb_window_t w = xcb_generate_id(c_);
        const uint32_t values[] = {0x202020, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                          static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, w);
        sync();
        return w;
    }
    // An ordinary window of this client, named and mapped at `r` (through the window manager when there is
    // one).
    xcb_window_t mapOrdinary(const QRect& r, const char* name) {
        const xcb_window_t w = xcb_generate_id(c_);
        const uint32_t values[] = {0x5060A0};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                          static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(strlen(name)), name);
        xcb_map_window(c_, w);
        sync();
        return w;
    }
    // The child of the root holding `w`: `w` itself, or the frame a window manager put it in.
    xcb_window_t topLevelOf(xcb_window_t w) {
        while (true) {
            auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
            if (!tree) return XCB_NONE;
            const xcb_window_t parent = tree->parent;
            free(tree);
            if (parent == root_ || parent == XCB_NONE) return w;
            w = parent;
        }
    }
    // Asks the window manager, as a pager would, to make `w` full-screen and to activate it.
    void makeFullScreenAndActivate(xcb_window_t w) {
        const auto send = [&](xcb_atom_t type, std::array<uint32_t, 5> data) {
            xcb_client_message_event_t m{};
            m.response_type = XCB_CLIENT_MESSAGE;
            m.format = 32;
            m.window = w;
            m.type = type;
            std::copy(data.begin(), data.end(), m.data.data32);
            xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&m));
        };
        send(atom("_NET_WM_STATE"), {1, atom("_NET_WM_STATE_FULLSCREEN"), 0, 2, 0});
        send(atom("_NET_ACTIVE_WINDOW"), {2, XCB_CURRENT_TIME, XCB_NONE, 0, 0});
        sync();
    }
    // Asks the window manager, as a pager would, to activate `w` (which raises it).
    void activate(xcb_window_t w) {
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = w;
        m.type = atom("_NET_ACTIVE_WINDOW");
        m.data.data32[0] = 2;
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&m));
        sync();
    }
    // How many times `w` was configured (moved, resized or restacked) within `time` from now.
    int configurationsWithin(xcb_window_t w, std::chrono::milliseconds time) {
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        sync();
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) free(e);
        int n = 0;
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(5ms);
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY &&
                    reinterpret_cast<xcb_configure_notify_event_t*>(e)->window == w)
                    ++n;
                free(e);
            }
        }
        const uint32_t none = 0;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &none);
        sync();
        return n;
    }
    void unmap(xcb_window_t w) {
        xcb_unmap_window(c_, w);
        sync();
    }
    xcb_atom_t atom(const char* name) { return internAtom(c_, name); }

private:
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t window_;
};

// Another program's ordinary window that raises itself whenever something covers any of it, on a thread
// and connection of its own, until stopped.
class SelfRaisingWindow {
public:
    SelfRaisingWindow(const std::string& display, const QRect& r) {
        c_ = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const uint32_t values[] = {0xAA0000, XCB_EVENT_MASK_VISIBILITY_CHANGE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<int16_t>(r.x()),
                          static_cast<int16_t>(r.y()), static_cast<uint16_t>(r.width()),
                          static_cast<uint16_t>(r.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        syncWithServer(c_);
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~SelfRaisingWindow() {
        stop();
        ::close(stopFd_);
        xcb_disconnect(c_);
    }
    xcb_window_t id() const { return window_; }
    void stop() {
        if (!thread_.joinable()) return;
        const uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }

private:
    void run() {
        pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        while (true) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                if ((e->response_type & 0x7f) == XCB_VISIBILITY_NOTIFY &&
                    reinterpret_cast<xcb_visibility_notify_event_t*>(e)->state != XCB_VISIBILITY_UNOBSCURED) {
                    const uint32_t top[] = {XCB_STACK_MODE_ABOVE};
                    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, top);
                    xcb_flush(c_);
                }
                free(e);
            }
            if (xcb_connection_has_error(c_) || ::poll(fds, 2, -1) < 0 || fds[1].revents) return;
        }
    }
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    int stopFd_ = -1;
    std::thread thread_;
};

// A restacking of another program's window, which goes through the window manager: done once the manager
// has granted it.
void throughTheManager(FakeWindowManager& wm, const std::function<void()>& restack) {
    const size_t granted = wm.configuredWindows().size();
    restack();
    EXPECT_TRUE(waitFor([&] { return wm.configuredWindows().size() > granted; }));
}

// A real click at a point of the screen, as a user's pointer would make it.
bool clickAt(QPoint p) {
    const std::string command = "DISPLAY=" + server().display() + " xdotool mousemove " + std::to_string(p.x()) +
                                " " + std::to_string(p.y()) + " click 1 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The presses the ordinary window gets from a click at `p` (waiting a while for at least one).
std::vector<QPoint> pressesFromClickAt(OrdinaryWindow& window, QPoint p) {
    window.presses();
    std::vector<QPoint> got;
    if (!clickAt(p)) return got;
    waitFor([&] {
        for (const QPoint& q : window.presses()) got.push_back(q);
        return !got.empty();
    }, 3s);
    return got;
}

bool covers(const std::vector<QRect>& rects, QPoint p) {
    return std::any_of(rects.begin(), rects.end(), [&](const QRect& r) { return r.contains(p); });
}

std::string pictureOf(const std::string& name) {
    const auto dir = std::filesystem::path(PILL_BINARY_DIR) / "overlay-desktop";
    std::filesystem::create_directories(dir);
    return (dir / (name + ".png")).string();
}

// A rectangle of the panel (in points) in the window's pixels at `ratio` pixels a point.
QRect inPixels(const Rect& r, int ratio) {
    return QRect(int(r.x) * ratio, int(r.y) * ratio, int(r.width) * ratio, int(r.height) * ratio);
}

std::string describe(const std::vector<QRect>& rects) {
    std::string out;
    for (const QRect& r : rects) {
        out += "[" + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height()) + "] ";
    }
    return out;
}

// Two monitors side by side on the 1280 x 800 root: "Plain" (one pixel a point) at the root's origin,
// 384 wide, and right of it the primary "HiDPI", 896 x 800 pixels shown at twice the scale (448 x 400
// points from x = 384). Waits until the toolkit has them; removed again, it waits for the one screen.
class TwoScales {
public:
    explicit TwoScales(const std::string& display)
        : monitors_(display, {{"Plain", 0, 0, 384, 800, false}, {"HiDPI", 384, 0, 896, 800, true}}) {
        ready_ = monitors_.ok() && waitFor([] {
            const QScreen* primary = QGuiApplication::primaryScreen();
            return QGuiApplication::screens().size() == 2 && primary && primary->name() == "HiDPI" &&
                   primary->devicePixelRatio() == 2 && primary->geometry() == QRect(384, 0, 448, 400);
        });
    }
    ~TwoScales() {
        monitors_.remove("HiDPI");
        monitors_.remove("Plain");
        waitFor([] {
            return QGuiApplication::screens().size() == 1 && QGuiApplication::primaryScreen()->devicePixelRatio() == 1 &&
                   QGuiApplication::primaryScreen()->geometry() == QRect(0, 0, 1280, 800);
        });
    }
    bool ready() const { return ready_; }
    // Unplugs the scaled monitor: the plain one is left alone.
    bool unplugHiDPI() {
        monitors_.remove("HiDPI");
        return waitFor([] {
            return QGuiApplication::screens().size() == 1 && QGuiApplication::primaryScreen()->name() == "Plain";
        });
    }

private:
    Monitors monitors_;
    bool ready_ = false;
};

class PanelOnX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!startDesktop()) GTEST_SKIP() << "no private X server";
        world = std::make_unique<Desktop>();
        ordinary = std::make_unique<OrdinaryWindow>(server().display());
        controller = world->makeController();
    }
    void TearDown() override {
        controller.reset();
        ordinary.reset();
        world.reset();
    }
    struct Desktop : PanelWorld {
        Desktop() { screens = nullptr; }
        std::unique_ptr<OverlayWindowController> makeController() {
            return std::make_unique<OverlayWindowController>(OverlayWindowController::Environment{
                actions, store, layoutStore, loop, ticker, PanelScreens::desktop(), DesktopAppearance{}});
        }
    };
    xcb_window_t panelWindow() const { return static_cast<xcb_window_t>(controller->panel().winId()); }
    void present(const OverlayPresentation& p) {
        world->store.set(p, "test");
        world->advance(600);
    }

    std::unique_ptr<Desktop> world;
    std::unique_ptr<OrdinaryWindow> ordinary;
    std::unique_ptr<OverlayWindowController> controller;
};

}  // namespace

TEST_F(PanelOnX11Test, TheShownPanelIsMappedInPlaceAboveAndLeavesTheFocusAlone) {
    ASSERT_EQ(ordinary->focus(), ordinary->id());
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    // Centred on the 1280-point screen, 16 points below its top.
    EXPECT_TRUE(waitFor([&] { return ordinary->rootGeometry(panelWindow()) == QRect(416, 16, 448, 80); }))
        << "at " << ordinary->rootGeometry(panelWindow()).x() << "," << ordinary->rootGeometry(panelWindow()).y();
    EXPECT_EQ(ordinary->focus(), ordinary->id());

    // Out of any window manager's hands: no state or desktop for one to honour or rewrite, only the type
    // compositing managers look at.
    EXPECT_TRUE(ordinary->isOverrideRedirect(panelWindow()));
    EXPECT_TRUE(ordinary->property(panelWindow(), "_NET_WM_STATE", XCB_ATOM_ATOM).empty());
    EXPECT_TRUE(ordinary->property(panelWindow(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL).empty());
    const auto types = ordinary->property(panelWindow(), "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), ordinary->atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    const auto stack = ordinary->stacking();
    const auto panelAt = std::find(stack.begin(), stack.end(), panelWindow());
    const auto ordinaryAt = std::find(stack.begin(), stack.end(), ordinary->id());
    ASSERT_NE(panelAt, stack.end());
    EXPECT_GT(panelAt, ordinaryAt);

    // A click on the widget's drag surface: the panel takes it, and still not the focus.
    const Rect hot = controller->contentView().hotRect();
    ASSERT_TRUE(clickAt(QPoint(416 + int(hot.x) + 30, 16 + int(hot.y) + 30)));
    QTest::qWait(50);
    EXPECT_TRUE(ordinary->presses().empty());
    EXPECT_EQ(ordinary->focus(), ordinary->id());
}

TEST_F(PanelOnX11Test, TheInputShapeIsTheHotRectangleSoOtherClicksReachTheWindowBelow) {
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    const Rect hot = controller->contentView().hotRect();
    const QRect expected(int(hot.x), int(hot.y), int(hot.width), int(hot.height));
    EXPECT_EQ(ordinary->inputShape(panelWindow()), std::vector<QRect>{expected});

    // Inside the panel's rectangle, outside the widget: the bottom-right corner of the panel.
    const QPoint corner(416 + 448 - 3, 16 + 80 - 3);
    ASSERT_FALSE(expected.contains(corner - QPoint(416, 16)));
    EXPECT_EQ(pressesFromClickAt(*ordinary, corner), std::vector<QPoint>{corner});
}

TEST_F(PanelOnX11Test, ToggleWhileHiddenShowsAPanelThatTakesNoPointer) {
    controller->toggle();
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_TRUE(ordinary->inputShape(panelWindow()).empty());
    const QRect frame = ordinary->rootGeometry(panelWindow());
    const QPoint middle = frame.center();
    EXPECT_EQ(pressesFromClickAt(*ordinary, middle), std::vector<QPoint>{middle});
    EXPECT_EQ(ordinary->focus(), ordinary->id());

    controller->toggle();
    EXPECT_TRUE(waitFor([&] { return !ordinary->isViewable(panelWindow()); }));
}

// Every showing, not only the first, leaves the panel out of any window manager's hands (a manager takes a
// withdrawn window's state and desktop away, and one started meanwhile would take the window itself) and
// places it above the ordinary window raised while it was hidden.
TEST_F(PanelOnX11Test, AShownAgainPanelIsStillNoWindowManagersAndAboveTheWindowRaisedMeanwhile) {
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    present(OverlayPresentation::hidden());
    ASSERT_TRUE(waitFor([&] { return !ordinary->isViewable(panelWindow()); }));
    ordinary->raise(ordinary->id());
    ASSERT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(ordinary->id()));

    present(OverlayPresentation::recording());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_TRUE(ordinary->isOverrideRedirect(panelWindow()));
    EXPECT_TRUE(ordinary->property(panelWindow(), "_NET_WM_STATE", XCB_ATOM_ATOM).empty());
    EXPECT_TRUE(ordinary->property(panelWindow(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL).empty());
    EXPECT_EQ(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(ordinary->id()) + 1);
}

// Other programs' ordinary windows, through a window manager: one mapped over the shown panel (a meeting
// made full-screen) or raised above it ends directly below it at once, and keeps the focus; the manager
// never had the panel to place or stack.
TEST_F(PanelOnX11Test, AnOrdinaryWindowMappedOrRaisedAboveThePanelEndsDirectlyBelowIt) {
    FakeWindowManager wm(server().display());
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    std::unique_ptr<FocusedWindow> meeting;
    const auto raise = [&](xcb_window_t w) {
        throughTheManager(wm, [&] { ordinary->raise(w); });
        return w;
    };
    struct Step {
        const char* what;
        std::function<xcb_window_t()> cover;
    };
    const Step steps[] = {
        {"the ordinary window raised", [&] { return raise(ordinary->id()); }},
        {"a full-screen window mapped",
         [&] {
             meeting = std::make_unique<FocusedWindow>(server().display(), wm, 0, 0, 1280, 800);
             return meeting->window();
         }},
        {"the full-screen window raised", [&] { return raise(meeting->window()); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const xcb_window_t cover = step.cover();
        EXPECT_TRUE(waitFor([&] { return ordinary->stackIndex(panelWindow()) == ordinary->stackIndex(cover) + 1; }))
            << "panel at " << ordinary->stackIndex(panelWindow()) << ", window at " << ordinary->stackIndex(cover);
        EXPECT_EQ(ordinary->focus(), meeting ? meeting->window() : ordinary->id());
    }

    // Clicked, the panel takes the click, and still not the focus.
    const Rect hot = controller->contentView().hotRect();
    meeting->presses();
    ASSERT_TRUE(clickAt(QPoint(416 + int(hot.x) + 30, 16 + int(hot.y) + 30)));
    QTest::qWait(50);
    EXPECT_TRUE(meeting->presses().empty());
    EXPECT_TRUE(meeting->hasFocus());
    const auto mapped = wm.mappedWindows();
    EXPECT_EQ(std::find(mapped.begin(), mapped.end(), panelWindow()), mapped.end());
}

// A window that raises itself whenever the panel covers it is not fought without end: after a few quick
// restacks the panel takes its time, so over half a second it restacks a few times, not hundreds; once the
// window stops, the panel is above it again.
TEST_F(PanelOnX11Test, AWindowRaisingItselfOverThePanelIsNotFoughtWithoutEnd) {
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    SelfRaisingWindow raiser(server().display(), QRect(200, 0, 800, 300));
    EXPECT_LE(ordinary->configurationsWithin(panelWindow(), 500ms), 6);

    raiser.stop();
    EXPECT_TRUE(waitFor([&] {
        world->advance(100);
        return ordinary->stackIndex(panelWindow()) == ordinary->stackIndex(raiser.id()) + 1;
    })) << "panel at " << ordinary->stackIndex(panelWindow()) << ", window at " << ordinary->stackIndex(raiser.id());
    // Settled: covered no more, it restacks no more.
    EXPECT_EQ(ordinary->configurationsWithin(panelWindow(), 200ms), 0);
}

// Override-redirect windows over the panel are left there: a screen locker's over the whole screen, shown
// before the panel or kept above an ordinary window restacked over the panel, and another program's
// tooltip mapped over the shown panel.
TEST_F(PanelOnX11Test, OverrideRedirectWindowsAboveThePanelStayAboveIt) {
    FakeWindowManager wm(server().display());
    const xcb_window_t locker = ordinary->mapOverrideRedirect(QRect(0, 0, 1280, 800));
    const auto directlyAboveTheOrdinaryWindow = [&] {
        return ordinary->stackIndex(panelWindow()) == ordinary->stackIndex(ordinary->id()) + 1;
    };
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_TRUE(directlyAboveTheOrdinaryWindow());
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(locker));

    // Between the panel and the locker.
    throughTheManager(wm, [&] { ordinary->stackBelow(ordinary->id(), locker); });
    EXPECT_TRUE(waitFor(directlyAboveTheOrdinaryWindow));
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(locker));

    const xcb_window_t tooltip = ordinary->mapOverrideRedirect(QRect(500, 40, 200, 30));
    QTest::qWait(300);
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(tooltip));
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(locker));

    // Shown again under both.
    present(OverlayPresentation::hidden());
    ASSERT_TRUE(waitFor([&] { return !ordinary->isViewable(panelWindow()); }));
    present(OverlayPresentation::recording());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_TRUE(directlyAboveTheOrdinaryWindow());
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(tooltip));
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(locker));
    ordinary->unmap(tooltip);
    ordinary->unmap(locker);
}

// Under a real window manager that stacks a focused full-screen window above every window it keeps "above"
// (openbox): started while the panel is shown, it leaves the panel alone (no frame, no move, no state), and
// so it does when the panel is shown again; a meeting window made full-screen and activated ends below the
// panel, keeps the focus, and neither the manager nor the panel restacks anything after that.
TEST_F(PanelOnX11Test, UnderOpenboxAFocusedFullScreenWindowEndsBelowThePanel) {
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    const xcb_window_t meeting = ordinary->mapOrdinary(QRect(100, 100, 600, 400), "Meeting");
    Openbox openbox(server().display());
    if (!openbox.running()) GTEST_SKIP() << "openbox could not be started";
    // It has taken the ordinary windows into frames of its own, and left the panel as it was.
    ASSERT_TRUE(waitFor([&] {
        return ordinary->topLevelOf(ordinary->id()) != ordinary->id() && ordinary->topLevelOf(meeting) != meeting;
    }));
    EXPECT_EQ(ordinary->topLevelOf(panelWindow()), panelWindow());
    EXPECT_EQ(ordinary->rootGeometry(panelWindow()), QRect(416, 16, 448, 80));
    EXPECT_TRUE(ordinary->property(panelWindow(), "_NET_WM_STATE", XCB_ATOM_ATOM).empty());

    // Shown again under the running manager: placed by itself, below the manager's own windows.
    present(OverlayPresentation::hidden());
    ASSERT_TRUE(waitFor([&] { return !ordinary->isViewable(panelWindow()); }));
    present(OverlayPresentation::recording());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_EQ(ordinary->topLevelOf(panelWindow()), panelWindow());
    EXPECT_TRUE(waitFor([&] { return !ordinary->hasOrdinaryWindowAbove(panelWindow()); }));

    const xcb_window_t frame = ordinary->topLevelOf(meeting);
    // Asked again until done: a manager finishing its start may drop what it is sent meanwhile.
    const auto fullScreenAndFocused = [&] {
        return ordinary->rootGeometry(meeting) == QRect(0, 0, 1280, 800) && ordinary->focus() == meeting;
    };
    for (int attempt = 0; attempt < 10 && !fullScreenAndFocused(); ++attempt) {
        ordinary->makeFullScreenAndActivate(meeting);
        waitFor(fullScreenAndFocused, 500ms);
    }
    ASSERT_TRUE(fullScreenAndFocused()) << "meeting at " << ordinary->rootGeometry(meeting).width() << "x"
                                        << ordinary->rootGeometry(meeting).height();
    // Above the frame, with nothing but the manager's own override-redirect windows between them.
    const auto aboveTheMeeting = [&] {
        return ordinary->stackIndex(panelWindow()) > ordinary->stackIndex(frame) &&
               !ordinary->hasOrdinaryWindowAbove(panelWindow());
    };
    EXPECT_TRUE(waitFor(aboveTheMeeting))
        << "panel at " << ordinary->stackIndex(panelWindow()) << ", frame at " << ordinary->stackIndex(frame);

    // Settled: at most a late restacking of either, never the two back and forth.
    EXPECT_LE(ordinary->configurationsWithin(panelWindow(), 500ms), 1);
    EXPECT_LE(ordinary->configurationsWithin(frame, 200ms), 1);
    EXPECT_TRUE(aboveTheMeeting());
    EXPECT_EQ(ordinary->focus(), meeting);
}

// Under a window manager whose frames are override-redirect windows holding a container that holds the
// client (IceWM; its taskbar is one too): the panel shown while windows are there goes above them, not
// below all; a window mapped over it, which the manager focuses, and a window activated over it end below
// it; a screen locker's window mapped over all stays above it, also when the panel is shown again.
TEST_F(PanelOnX11Test, UnderIceWMWhoseFramesAreOverrideRedirectWindowsEndBelowThePanel) {
    IceWM icewm(server().display());
    if (!icewm.running()) GTEST_SKIP() << "icewm could not be started";
    ASSERT_TRUE(waitFor([&] { return ordinary->topLevelOf(ordinary->id()) != ordinary->id(); }));
    const xcb_window_t ordinaryFrame = ordinary->topLevelOf(ordinary->id());
    ASSERT_TRUE(ordinary->isOverrideRedirect(ordinaryFrame));
    const auto above = [&](xcb_window_t frame) {
        return [&, frame] {
            return ordinary->stackIndex(panelWindow()) > ordinary->stackIndex(frame) &&
                   !ordinary->hasManagedWindowAbove(panelWindow());
        };
    };

    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_TRUE(waitFor(above(ordinaryFrame))) << "panel at " << ordinary->stackIndex(panelWindow());

    const xcb_window_t meeting = ordinary->mapOrdinary(QRect(600, 0, 500, 300), "Meeting");
    ASSERT_TRUE(waitFor([&] { return ordinary->topLevelOf(meeting) != meeting && ordinary->isViewable(meeting); }));
    const xcb_window_t meetingFrame = ordinary->topLevelOf(meeting);
    EXPECT_TRUE(waitFor([&] { return ordinary->focus() == meeting; }));
    EXPECT_TRUE(waitFor(above(meetingFrame)))
        << "panel at " << ordinary->stackIndex(panelWindow()) << ", frame at " << ordinary->stackIndex(meetingFrame);

    ordinary->activate(ordinary->id());
    ASSERT_TRUE(waitFor([&] { return ordinary->stackIndex(ordinaryFrame) > ordinary->stackIndex(meetingFrame); }));
    EXPECT_TRUE(waitFor(above(ordinaryFrame)))
        << "panel at " << ordinary->stackIndex(panelWindow()) << ", frame at " << ordinary->stackIndex(ordinaryFrame);

    const xcb_window_t locker = ordinary->mapOverrideRedirect(QRect(0, 0, 1280, 800));
    QTest::qWait(300);
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(locker));
    present(OverlayPresentation::hidden());
    ASSERT_TRUE(waitFor([&] { return !ordinary->isViewable(panelWindow()); }));
    present(OverlayPresentation::recording());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_TRUE(waitFor(above(ordinaryFrame))) << "panel at " << ordinary->stackIndex(panelWindow());
    EXPECT_LT(ordinary->stackIndex(panelWindow()), ordinary->stackIndex(locker));
    ordinary->unmap(locker);
    ordinary->unmap(meeting);
}

// A window manager that keeps every window it moves wholly on the screen has no say over the panel: dragged
// into the screen's top-left corner, its transparent room leaves the screen and the widget reaches the
// corner, where the panel is then placed from the saved layout.
TEST_F(PanelOnX11Test, DraggedIntoTheScreensCornerThePanelIsNotPulledBackOnScreen) {
    FakeWindowManager wm(server().display());
    wm.keepWindowsOnScreen();
    present(OverlayPresentation::processing());
    ASSERT_TRUE(waitFor([&] { return ordinary->rootGeometry(panelWindow()) == QRect(416, 16, 448, 80); }));
    world->advance(500);
    const OverlayWidget* widget = controller->contentView().currentScreen();
    ASSERT_NE(widget, nullptr);
    const QRect capsule = widget->capsuleRect().toRect().translated(widget->mapTo(&controller->panel(), QPoint(0, 0)));
    const QPoint from = QPoint(416, 16) + capsule.center();
    const std::string command = "DISPLAY=" + server().display() + " xdotool mousemove " + std::to_string(from.x()) +
                                " " + std::to_string(from.y()) + " mousedown 1 mousemove " +
                                std::to_string(from.x() - 20) + " " + std::to_string(from.y() - 5) +
                                " mousemove 0 0 mouseup 1 >/dev/null 2>&1";
    const OverlayLayoutPreferences before = world->layoutStore.current.get();
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(waitFor([&] {
        world->advance(10);
        const OverlayLayoutPreferences saved = world->layoutStore.current.get();
        return saved.hasCustomPosition && (saved.left != before.left || saved.top != before.top);
    }));
    const Rect placed = controller->panelFrame(WidgetSize{448, 80});
    const QRect expected(int(placed.x), 800 - int(placed.y) - 80, 448, 80);
    EXPECT_LT(expected.x(), 0);
    EXPECT_TRUE(waitFor([&] {
        world->advance(10);
        return ordinary->rootGeometry(panelWindow()) == expected;
    })) << ordinary->rootGeometry(panelWindow()).x() << "," << ordinary->rootGeometry(panelWindow()).y()
        << " for " << expected.x() << "," << expected.y();
    const QRect onScreen = capsule.translated(ordinary->rootGeometry(panelWindow()).topLeft());
    EXPECT_LE(onScreen.left(), 2);
    EXPECT_LE(onScreen.top(), 2);
}

// The panel is never the active window, yet the real pointer resting on a button of the shown widget opens
// the button's tooltip: a window of the toolkit's is mapped with the button's text.
TEST_F(PanelOnX11Test, ThePointerRestingOnAButtonOpensItsTooltip) {
    struct Case {
        const char* what;
        OverlayPresentation presentation;
        std::function<QWidget*(OverlayWidget*)> button;
    };
    const Case cases[] = {
        {"Stop", OverlayPresentation::recording(),
         [](OverlayWidget* w) { return static_cast<RecordingOverlayView*>(w)->stopButton(); }},
        {"Pause", OverlayPresentation::recording(),
         [](OverlayWidget* w) { return static_cast<RecordingOverlayView*>(w)->pauseButton(); }},
        {"the prompt's menu", OverlayPresentation::prompt(),
         [](OverlayWidget* w) { return static_cast<PromptOverlayView*>(w)->menuButton(); }},
    };
    const auto moveTo = [](QPoint p) {
        const std::string command = "DISPLAY=" + server().display() + " xdotool mousemove " + std::to_string(p.x()) +
                                    " " + std::to_string(p.y()) + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    const auto shownTip = [&]() -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible() && w->windowHandle() &&
                ordinary->isViewable(static_cast<xcb_window_t>(w->windowHandle()->winId())))
                return w;
        return nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(moveTo(QPoint(100, 500)));
        present(c.presentation);
        ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
        world->advance(500);
        const QPoint panelAt = ordinary->rootGeometry(panelWindow()).topLeft();
        // The window's shapes follow what the panel paints, after the widget changed: until then a pointer
        // over what came out meanwhile goes to the window below, and coming back in as the shape grows
        // under it is no move over the button, which alone wakes a tooltip.
        const auto takesThePointerAt = [&](QPoint p) {
            return waitFor([&] {
                return covers(ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING), p - panelAt) &&
                       covers(ordinary->inputShape(panelWindow()), p - panelAt);
            });
        };
        // On the capsule first: some buttons come out beside it only while it is hovered.
        const Rect hot = controller->contentView().hotRect();
        const QPoint capsule = panelAt + QPoint(int(hot.x + hot.width / 2), int(hot.y + hot.height / 2));
        ASSERT_TRUE(takesThePointerAt(capsule));
        ASSERT_TRUE(moveTo(capsule));
        ASSERT_TRUE(waitFor([&] { return controller->contentView().isHovered(); }));
        world->advance(500);
        QWidget* button = c.button(controller->contentView().currentScreen());
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        ASSERT_FALSE(button->toolTip().isEmpty());
        const QPoint at = panelAt + button->mapTo(&controller->panel(), button->rect().center());
        ASSERT_TRUE(takesThePointerAt(at - QPoint(2, 0)) && takesThePointerAt(at)) << "at " << at.x() << "," << at.y();
        // Onto the button in two moves, so that it sees the pointer move over it.
        ASSERT_TRUE(moveTo(at - QPoint(2, 0)));
        ASSERT_TRUE(moveTo(at));
        EXPECT_TRUE(waitFor([&] { return shownTip() != nullptr && QToolTip::text() == button->toolTip(); }, 4s))
            << "tooltip " << (QToolTip::isVisible() ? QToolTip::text().toStdString() : "none");
        QToolTip::hideText();
        present(OverlayPresentation::hidden());
        ASSERT_TRUE(waitFor([&] { return !ordinary->isViewable(panelWindow()); }));
    }
}

TEST_F(PanelOnX11Test, ThePointerOverTheWidgetHoversItAndLeavingEndsItAfterTheGrace) {
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    const Rect hot = controller->contentView().hotRect();
    const auto moveTo = [](QPoint p) {
        const std::string command = "DISPLAY=" + server().display() + " xdotool mousemove " + std::to_string(p.x()) +
                                    " " + std::to_string(p.y()) + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    ASSERT_TRUE(moveTo(QPoint(416 + int(hot.x) + 30, 16 + int(hot.y) + 30)));
    EXPECT_TRUE(waitFor([&] { return controller->contentView().isHovered(); }));
    EXPECT_TRUE(controller->contentView().currentScreen()->isHovered());

    // Out of the panel: still hovered until the grace has passed on the overlay's clock.
    ASSERT_TRUE(moveTo(QPoint(100, 500)));
    QTest::qWait(100);
    EXPECT_TRUE(controller->contentView().isHovered());
    world->advance(200);
    EXPECT_FALSE(controller->contentView().isHovered());
}

TEST_F(PanelOnX11Test, WithoutACompositorOnlyTheWidgetIsPaintedAndThePanelsCornersShowTheWindowBelow) {
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    ASSERT_FALSE(controller->panel().isComposited());
    const QRect panel(416, 16, 448, 80);
    const QPoint corners[] = {{0, 0}, {447, 0}, {0, 79}, {447, 79}};
    EXPECT_TRUE(waitFor([&] { return !covers(ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING), corners[3]); }));
    QTest::qWait(100);

    const auto bounding = ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING);
    const OverlayWidget* widget = controller->contentView().currentScreen();
    ASSERT_NE(widget, nullptr);
    const QRect capsule = widget->capsuleRect().toRect().translated(widget->mapTo(&controller->panel(), QPoint(0, 0)));
    // The capsule's middle and the middles of its ends are in the window; the panel's corners are not.
    for (const QPoint p : {capsule.center(), QPoint(capsule.left() + 24, capsule.center().y()),
                           QPoint(capsule.right() - 24, capsule.center().y())}) {
        SCOPED_TRACE(testing::Message() << "capsule point " << p.x() << "," << p.y());
        EXPECT_TRUE(covers(bounding, p));
    }
    for (const QPoint p : corners) {
        SCOPED_TRACE(testing::Message() << "corner " << p.x() << "," << p.y());
        EXPECT_FALSE(covers(bounding, p));
    }

    const Screenshot shot = captureScreen(server().display());
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(shot.savePng(pictureOf("prompt-without-compositor")));
    for (const QPoint p : corners) {
        SCOPED_TRACE(testing::Message() << "corner " << p.x() << "," << p.y());
        EXPECT_EQ(shot.at(panel.x() + p.x(), panel.y() + p.y()), belowColour);
    }
    // The widget itself is painted: the capsule's middle is not the window below.
    EXPECT_NE(shot.at(panel.x() + capsule.center().x(), panel.y() + capsule.center().y()), belowColour);
}

TEST_F(PanelOnX11Test, WithACompositorTheWholePanelIsTheWindowSoTheShadowIsBlended) {
    Compositor compositor(server().display());
    if (!compositor.running()) GTEST_SKIP() << "xcompmgr could not be started";
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    EXPECT_TRUE(controller->panel().isComposited());
    QTest::qWait(100);
    EXPECT_EQ(ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING), std::vector<QRect>{QRect(0, 0, 448, 80)});
    const Screenshot shot = captureScreen(server().display());
    EXPECT_TRUE(shot.savePng(pictureOf("prompt-with-compositor")));
}

// A compositing manager that starts while the panel is shown gets the whole panel, shadow and all, to blend;
// one that stops leaves only the widget, not a black box.
TEST_F(PanelOnX11Test, ACompositorStartingOrStoppingWhileThePanelIsShownIsFollowed) {
    const QRect panel(416, 16, 448, 80);
    const QPoint corners[] = {{0, 0}, {447, 0}, {0, 79}, {447, 79}};
    for (const bool startsRunning : {false, true}) {
        SCOPED_TRACE(startsRunning ? "stopping" : "starting");
        std::unique_ptr<Compositor> compositor;
        if (startsRunning) {
            compositor = std::make_unique<Compositor>(server().display());
            if (!compositor->running()) GTEST_SKIP() << "xcompmgr could not be started";
        }
        present(OverlayPresentation::prompt());
        ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
        ASSERT_EQ(controller->panel().isComposited(), startsRunning);
        const OverlayWidget* widget = controller->contentView().currentScreen();
        const QRect capsule =
            widget->capsuleRect().toRect().translated(widget->mapTo(&controller->panel(), QPoint(0, 0)));
        // Just below the capsule: its shadow, where the panel is blended.
        const QPoint shadow(capsule.center().x(), capsule.bottom() + 6);

        if (startsRunning) {
            compositor.reset();
        } else {
            compositor = std::make_unique<Compositor>(server().display());
            if (!compositor->running()) GTEST_SKIP() << "xcompmgr could not be started";
        }
        const bool composited = !startsRunning;
        EXPECT_TRUE(waitFor([&] {
            const auto bounding = ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING);
            return controller->panel().isComposited() == composited &&
                   (composited ? bounding == std::vector<QRect>{QRect(0, 0, 448, 80)} : !covers(bounding, corners[3]));
        })) << describe(ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING));
        QTest::qWait(200);
        const Screenshot shot = captureScreen(server().display());
        ASSERT_FALSE(shot.empty());
        EXPECT_TRUE(shot.savePng(pictureOf(composited ? "prompt-compositor-started" : "prompt-compositor-stopped")));
        EXPECT_NE(shot.at(panel.x() + capsule.center().x(), panel.y() + capsule.center().y()), belowColour);
        if (composited) {
            EXPECT_NE(shot.at(panel.x() + shadow.x(), panel.y() + shadow.y()), belowColour);
        } else {
            for (const QPoint p : corners) {
                SCOPED_TRACE(testing::Message() << "corner " << p.x() << "," << p.y());
                EXPECT_EQ(shot.at(panel.x() + p.x(), panel.y() + p.y()), belowColour);
            }
            EXPECT_EQ(shot.at(panel.x() + shadow.x(), panel.y() + shadow.y()), belowColour);
        }
        compositor.reset();
        present(OverlayPresentation::hidden());
        ASSERT_TRUE(waitFor([&] { return !ordinary->isViewable(panelWindow()); }));
    }
}

// The panel is made (its window and shapes) on the plain monitor at the root's origin and first shown on
// the scaled primary: its input shape and its bounding shape are the widget's in that monitor's pixels, so
// Start takes a click and the whole capsule is drawn.
TEST_F(PanelOnX11Test, ShownOnAMonitorOfTwiceTheScaleTheWholeWidgetIsDrawnAndTakesThePointer) {
    controller.reset();
    TwoScales monitors(server().display());
    ASSERT_TRUE(monitors.ready());
    controller = world->makeController();
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    // Centred on the primary's 448 points, 16 points below its top: 896 x 160 pixels from x = 384.
    ASSERT_TRUE(waitFor([&] { return ordinary->rootGeometry(panelWindow()) == QRect(384, 32, 896, 160); }));
    ASSERT_FALSE(controller->panel().isComposited());

    const Rect hot = controller->contentView().hotRect();
    const std::vector<QRect> wanted{inPixels(hot, 2)};
    EXPECT_TRUE(waitFor([&] { return ordinary->inputShape(panelWindow()) == wanted; }))
        << describe(ordinary->inputShape(panelWindow()));
    auto* prompt = static_cast<PromptOverlayView*>(controller->contentView().currentScreen());
    ASSERT_NE(prompt, nullptr);
    const QRect capsule =
        prompt->capsuleRect().toRect().translated(prompt->mapTo(&controller->panel(), QPoint(0, 0)));
    const QPoint inCapsule[] = {capsule.center() * 2, QPoint(capsule.left() + 24, capsule.center().y()) * 2,
                                QPoint(capsule.right() - 24, capsule.center().y()) * 2};
    const auto bounding = ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING);
    for (const QPoint p : inCapsule) {
        SCOPED_TRACE(testing::Message() << "capsule pixel " << p.x() << "," << p.y());
        EXPECT_TRUE(covers(bounding, p)) << describe(bounding);
    }
    EXPECT_FALSE(covers(bounding, QPoint(895, 159)));

    QTest::qWait(100);
    const Screenshot shot = captureScreen(server().display());
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(shot.savePng(pictureOf("prompt-at-twice-the-scale")));
    for (const QPoint p : inCapsule) {
        SCOPED_TRACE(testing::Message() << "capsule pixel " << p.x() << "," << p.y());
        EXPECT_NE(shot.at(384 + p.x(), 32 + p.y()), belowColour);
    }
    EXPECT_EQ(shot.at(384 + 895, 32 + 159), belowColour);

    // A click on Start (in the capsule's right half) reaches it.
    WidgetButton* start = prompt->startButton();
    const QPoint startAt = start->mapTo(&controller->panel(), start->rect().center()) * 2 + QPoint(384, 32);
    ASSERT_TRUE(clickAt(startAt));
    EXPECT_TRUE(waitFor([&] {
        return std::find(world->actions.calls.begin(), world->actions.calls.end(),
                         "startRecordingTapped(prompt_button)") != world->actions.calls.end();
    }, 3s));
    EXPECT_TRUE(ordinary->presses().empty());
}

// Shown on the scaled primary, which is then unplugged: the panel goes to the plain monitor and both shapes
// go back to one pixel a point, though the widget has not changed.
TEST_F(PanelOnX11Test, MovedToAMonitorOfAnotherScaleWhileShownItsShapesFollow) {
    controller.reset();
    TwoScales monitors(server().display());
    ASSERT_TRUE(monitors.ready());
    controller = world->makeController();
    present(OverlayPresentation::prompt());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    const Rect hot = controller->contentView().hotRect();
    ASSERT_TRUE(waitFor([&] { return ordinary->inputShape(panelWindow()) == std::vector<QRect>{inPixels(hot, 2)}; }))
        << describe(ordinary->inputShape(panelWindow()));

    ASSERT_TRUE(monitors.unplugHiDPI());
    // Centred on the plain monitor's 384 points (the default place is not clamped).
    EXPECT_TRUE(waitFor([&] {
        world->advance(10);
        return ordinary->rootGeometry(panelWindow()) == QRect(-32, 16, 448, 80);
    })) << ordinary->rootGeometry(panelWindow()).x();
    ASSERT_EQ(controller->contentView().hotRect(), hot);
    EXPECT_TRUE(waitFor([&] { return ordinary->inputShape(panelWindow()) == std::vector<QRect>{inPixels(hot, 1)}; }))
        << describe(ordinary->inputShape(panelWindow()));
    const OverlayWidget* widget = controller->contentView().currentScreen();
    const QRect capsule =
        widget->capsuleRect().toRect().translated(widget->mapTo(&controller->panel(), QPoint(0, 0)));
    EXPECT_TRUE(waitFor([&] {
        const auto bounding = ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING);
        return covers(bounding, capsule.center()) && !covers(bounding, QPoint(capsule.center().x(), capsule.bottom() + 12));
    })) << describe(ordinary->shape(panelWindow(), XCB_SHAPE_SK_BOUNDING));
}

// A monitor plugged in left of the main one moves the main one away from the root's origin: a saved widget
// stays at its place on the main monitor, a drag there saves its place from that monitor's edge, and
// unplugged again the widget is back where it was.
TEST_F(PanelOnX11Test, AMonitorPluggedInLeftOfTheMainOneLeavesASavedWidgetOnTheMainOne) {
    world->layoutStore.updatePosition(100, 700);
    present(OverlayPresentation::processing());
    ASSERT_TRUE(waitFor([&] { return ordinary->isViewable(panelWindow()); }));
    // The saved top 700 of the 800-point screen: 100 below its top.
    ASSERT_TRUE(waitFor([&] { return ordinary->rootGeometry(panelWindow()) == QRect(100, 100, 448, 80); }));
    {
        Monitors monitors(server().display(), {{"Main", 384, 0, 896, 800, true}, {"Left", 0, 0, 384, 800, false}});
        ASSERT_TRUE(monitors.ok());
        ASSERT_TRUE(waitFor([] {
            return QGuiApplication::screens().size() == 2 && QGuiApplication::primaryScreen()->name() == "Main";
        }));
        EXPECT_TRUE(waitFor([&] {
            world->advance(10);
            return ordinary->rootGeometry(panelWindow()) == QRect(384 + 100, 100, 448, 80);
        })) << ordinary->rootGeometry(panelWindow()).x();
        world->advance(500);
        const OverlayWidget* widget = controller->contentView().currentScreen();
        const QRect capsule =
            widget->capsuleRect().toRect().translated(widget->mapTo(&controller->panel(), QPoint(0, 0)));
        QTest::qWait(100);
        const Screenshot shot = captureScreen(server().display());
        ASSERT_FALSE(shot.empty());
        EXPECT_TRUE(shot.savePng(pictureOf("saved-widget-with-a-monitor-left-of-the-main-one")));
        EXPECT_NE(shot.at(484 + capsule.center().x(), 100 + capsule.center().y()), belowColour);
        EXPECT_EQ(shot.at(100 + capsule.center().x(), 100 + capsule.center().y()), belowColour);

        // Dragged 60 points right and 30 down on the main monitor.
        const QPoint from = QPoint(484, 100) + capsule.center();
        const QPoint to = from + QPoint(60, 30);
        const std::string command = "DISPLAY=" + server().display() + " xdotool mousemove " +
                                    std::to_string(from.x()) + " " + std::to_string(from.y()) +
                                    " mousedown 1 mousemove " + std::to_string(from.x() + 20) + " " +
                                    std::to_string(from.y() + 10) + " mousemove " + std::to_string(to.x()) + " " +
                                    std::to_string(to.y()) + " mouseup 1 >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_TRUE(waitFor([&] {
            world->advance(10);
            const OverlayLayoutPreferences saved = world->layoutStore.current.get();
            return saved.left == 160 && saved.top == 670;
        })) << world->layoutStore.current.get().left << "," << world->layoutStore.current.get().top;
        EXPECT_TRUE(waitFor([&] {
            world->advance(10);
            return ordinary->rootGeometry(panelWindow()) == QRect(384 + 160, 130, 448, 80);
        })) << ordinary->rootGeometry(panelWindow()).x();
    }
    ASSERT_TRUE(waitFor([] {
        return QGuiApplication::screens().size() == 1 &&
               QGuiApplication::primaryScreen()->geometry() == QRect(0, 0, 1280, 800);
    }));
    EXPECT_TRUE(waitFor([&] {
        world->advance(10);
        return ordinary->rootGeometry(panelWindow()) == QRect(160, 130, 448, 80);
    })) << ordinary->rootGeometry(panelWindow()).x();
}
