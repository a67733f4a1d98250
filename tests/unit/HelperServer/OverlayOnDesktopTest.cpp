// The overlay as a user meets it, end to end on a private X server: the real helper over standard
// input/output with the test host, another program's window holding the focus, a meeting application
// taking the microphone, and a compositing manager blending translucent windows as a desktop does. The
// panel is looked at from outside, as the screen shows it: where it is mapped, what its pixels show (each
// screen is saved as a PNG under the build folder, in overlay-desktop/), where clicks go. Real time
// (seconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "TestHostConnection.h"
#include "TestHostProcess.h"
#include "support/DesktopHelperTest.h"

using namespace pill;
using namespace pill::test;
using namespace std::chrono_literals;
using testhost::Json;

namespace {

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// The smallest box around the pixels of `inside` for which `select(x, y)` holds.
template <typename Select>
Box boundingBox(const Box& inside, Select select) {
    int x0 = inside.x + inside.width, y0 = inside.y + inside.height, x1 = inside.x - 1, y1 = inside.y - 1;
    for (int y = inside.y; y < inside.y + inside.height; ++y)
        for (int x = inside.x; x < inside.x + inside.width; ++x)
            if (select(x, y)) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    return x1 < x0 ? Box{} : Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Pixels of the screen outside `box` that differ between two shots.
size_t changedOutside(const Screenshot& a, const Screenshot& b, const Box& box) {
    size_t n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (!box.contains(x, y) && a.at(x, y) != b.at(x, y)) ++n;
    return n;
}

// The call-to-action blue of the Start button (resting or hovered, light or dark scheme).
bool isActionBlue(uint32_t p) {
    const int r = int((p >> 16) & 0xFF), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
    return b > 200 && r < 110 && g < 150;
}

// The Start button: the widest run of columns holding the call-to-action blue (the logo mark's bars and
// the countdown bar under the capsule are blue too, but narrow or thin).
Box startButton(const Screenshot& shot, const Box& capsule) {
    const auto blueInColumn = [&](int x) {
        int n = 0;
        for (int y = capsule.y; y < capsule.y + capsule.height; ++y) n += isActionBlue(shot.at(x, y)) ? 1 : 0;
        return n >= 9;
    };
    int bestX = 0, bestWidth = 0;
    for (int x = capsule.x; x < capsule.x + capsule.width;) {
        if (!blueInColumn(x)) {
            ++x;
            continue;
        }
        const int from = x;
        while (x < capsule.x + capsule.width && blueInColumn(x)) ++x;
        if (x - from > bestWidth) {
            bestX = from;
            bestWidth = x - from;
        }
    }
    if (bestWidth == 0) return {};
    const Box columns{bestX, capsule.y, bestWidth, capsule.height};
    return boundingBox(columns, [&](int x, int y) { return isActionBlue(shot.at(x, y)); });
}

bool xdotool(const std::string& display, const std::string& arguments) {
    const std::string command = "DISPLAY=" + display + " xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace

class OverlayOnDesktop : public DesktopHelperTest {
protected:
    std::unique_ptr<Compositor> compositor;

    void SetUp() override {
        DesktopHelperTest::SetUp();
        if (IsSkipped()) return;
        compositor = std::make_unique<Compositor>(xvfb->display());
        if (!compositor->running()) GTEST_SKIP() << "xcompmgr could not be started";
    }
    void TearDown() override {
        compositor.reset();
        DesktopHelperTest::TearDown();
    }

    // The panel's default place for a 448 x 80 panel: centred, 16 px below the screen's top.
    static constexpr Box kHorizontalPanel{(kScreenWidth - 448) / 2, 16, 448, 80};

    std::filesystem::path pictures() const {
        const auto dir = std::filesystem::path(PILL_BINARY_DIR) / "overlay-desktop";
        std::filesystem::create_directories(dir);
        return dir;
    }

    std::optional<ScreenWindow> panel() const {
        auto windows = viewableWindowsNamed(xvfb->display(), "plovin-pill");
        if (windows.empty()) return std::nullopt;
        return windows.back();
    }

    // The panel mapped at `where` (and left there for its transitions to end), or nothing within the time.
    std::optional<ScreenWindow> panelMappedAt(const Box& where) {
        std::optional<ScreenWindow> found;
        const bool mapped = eventually(
            [&] {
                found = panel();
                return found && found->x == where.x && found->y == where.y && found->width == where.width &&
                       found->height == where.height;
            },
            8000);
        if (!mapped) return found ? found : std::nullopt;
        std::this_thread::sleep_for(800ms);  // the content's entry animation
        return panel();
    }

    // The screen now, saved as `<name>.png`; the capsule is what differs from `empty` inside the panel.
    Screenshot shoot(const std::string& name) {
        auto shot = captureScreen(xvfb->display());
        EXPECT_FALSE(shot.empty());
        EXPECT_TRUE(shot.savePng((pictures() / (name + ".png")).string())) << name;
        return shot;
    }

    // What a screen of the panel must show against the desktop without it: a capsule drawn inside the
    // panel's rectangle, everything else (the panel's transparent margin included) untouched.
    Box checkCapsule(const std::string& what, const Screenshot& empty, const Screenshot& shown, const Box& panelBox) {
        SCOPED_TRACE(what);
        const Box capsule = boundingBox(panelBox, [&](int x, int y) { return shown.at(x, y) != empty.at(x, y); });
        EXPECT_FALSE(capsule.empty()) << "nothing drawn";
        EXPECT_GT(capsule.width, panelBox.width / 3);
        EXPECT_GT(capsule.height, panelBox.height / 3);
        EXPECT_EQ(changedOutside(empty, shown, panelBox), 0u) << "pixels changed outside the panel";
        // The panel's corners are transparent: the desktop shows through.
        for (const auto& [x, y] : {std::pair{panelBox.x, panelBox.y},
                                   std::pair{panelBox.x + panelBox.width - 1, panelBox.y},
                                   std::pair{panelBox.x, panelBox.y + panelBox.height - 1},
                                   std::pair{panelBox.x + panelBox.width - 1, panelBox.y + panelBox.height - 1}}) {
            EXPECT_EQ(shown.at(x, y), empty.at(x, y)) << "corner " << x << "," << y;
        }
        return capsule;
    }

    // Answers the helper's status question as a host with nothing recorded yet.
    static void answerAsAnIdleHost(testhost::Connection& link) {
        link.setRequestResponder([](const Json& request) -> std::optional<Json> {
            if (request.value("name", "") != "marlet.getStatus") return std::nullopt;
            return testhost::Connection::makeResponse(request.value("id", ""), true,
                                                      Json{{"processingStatus", "READY"}, {"sessionId", ""}});
        });
    }
};

TEST_F(OverlayOnDesktop, AMeetingTakesTheMicrophoneAndTheUserWalksThePromptToANoteReady) {
    auto helper = startHelper();
    auto& link = helper->connection();
    answerAsAnIdleHost(link);
    ASSERT_TRUE(helper->waitForStderr("NativeBridge connected (stdio)", 10s)) << helper->stderrText();
    ASSERT_TRUE(eventually([&] { return helperIsOnTheDisplay(); }, 5000));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(panel()) << "nothing is shown before a meeting";
    const Screenshot desktop = shoot("desktop");

    // The meeting application takes the microphone: the prompt, at its place, without taking the focus.
    auto meeting = takeMicrophone();
    auto prompt = panelMappedAt(kHorizontalPanel);
    ASSERT_TRUE(prompt) << helper->stderrText();
    ASSERT_EQ(prompt->x, kHorizontalPanel.x);
    ASSERT_EQ(prompt->y, kHorizontalPanel.y);
    ASSERT_EQ(prompt->width, kHorizontalPanel.width);
    ASSERT_EQ(prompt->height, kHorizontalPanel.height);
    EXPECT_TRUE(focusedWindow->hasFocus());
    const Screenshot promptShot = shoot("prompt");
    const Box capsule = checkCapsule("prompt", desktop, promptShot, kHorizontalPanel);

    // A click inside the panel's rectangle but beside the capsule reaches the window below.
    const int besideX = kHorizontalPanel.x + 2;
    const int besideY = kHorizontalPanel.y + kHorizontalPanel.height - 3;
    ASSERT_FALSE(capsule.contains(besideX, besideY));
    ASSERT_GE(besideY, 40) << "the point must be over the ordinary window";
    focusedWindow->presses();
    ASSERT_TRUE(xdotool(xvfb->display(), "mousemove " + std::to_string(besideX) + " " + std::to_string(besideY) +
                                             " click 1"));
    std::vector<std::pair<int, int>> presses;
    EXPECT_TRUE(eventually(
        [&] {
            for (auto p : focusedWindow->presses()) presses.push_back(p);
            return !presses.empty();
        },
        3000));
    EXPECT_EQ(presses, (std::vector<std::pair<int, int>>{{besideX, besideY}}));
    EXPECT_TRUE(focusedWindow->hasFocus());

    // Start: found by its colour, pointed at (the hover may move it), then clicked.
    Box start = startButton(promptShot, capsule);
    ASSERT_FALSE(start.empty()) << "no Start button on the prompt";
    ASSERT_TRUE(xdotool(xvfb->display(),
                        "mousemove " + std::to_string(start.centreX()) + " " + std::to_string(start.centreY())));
    std::this_thread::sleep_for(800ms);
    const Screenshot hovered = shoot("prompt-hovered");
    start = startButton(hovered, capsule);
    ASSERT_FALSE(start.empty()) << "no Start button on the hovered prompt";
    ASSERT_TRUE(xdotool(xvfb->display(), "mousemove " + std::to_string(start.centreX()) + " " +
                                             std::to_string(start.centreY()) + " click 1"));
    auto command = link.waitForEvent("recording.start", 5s);
    ASSERT_TRUE(command) << "Start found at " << start.x << "," << start.y << " " << start.width << "x"
                         << start.height << "\n" << helper->stderrText();
    EXPECT_EQ((*command)["payload"]["trigger"], "prompt_button");
    EXPECT_EQ((*command)["payload"]["meeting_app"], "Stand-in Meeting") << command->dump();
    EXPECT_TRUE(eventually([&] { return !panel(); }, 3000)) << "the prompt must go after Start";
    EXPECT_TRUE(focusedWindow->hasFocus());
    ASSERT_TRUE(xdotool(xvfb->display(), "mousemove 900 600"));  // off the panel: no hover in the pictures

    // The host's phases: recording, processing, note ready, each a screen of its own at the same place.
    struct Phase {
        const char* name;
        const char* event;
        Json payload;
    };
    const std::vector<Phase> phases = {
        {"recording", "marlet.status", {{"processingStatus", "RECORDING"}, {"sessionId", "s-1"}}},
        {"processing", "marlet.status", {{"processingStatus", "ANALYZING"}, {"sessionId", "s-1"}}},
        {"note-ready", "marlet.processing.completed", {{"transactionId", "tx-1"}}},
    };
    std::vector<Screenshot> shots = {promptShot};
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.name);
        link.sendEvent(phase.event, phase.payload);
        ASSERT_TRUE(helper->waitForStderr(std::string("overlay presentation source=bridge-app-state next=") +
                                              (phase.name == std::string("note-ready") ? "processed" : phase.name),
                                          5s))
            << helper->stderrText();
        auto shown = panelMappedAt(kHorizontalPanel);
        ASSERT_TRUE(shown) << helper->stderrText();
        std::this_thread::sleep_for(400ms);  // the old screen's removal animation
        const Screenshot shot = shoot(phase.name);
        checkCapsule(phase.name, desktop, shot, kHorizontalPanel);
        for (const auto& earlier : shots) {
            const Box differs = boundingBox(kHorizontalPanel, [&](int x, int y) { return shot.at(x, y) != earlier.at(x, y); });
            EXPECT_GT(differs.width, 40) << "the screen did not change";
        }
        shots.push_back(shot);
        EXPECT_TRUE(focusedWindow->hasFocus());
    }

    // A "plovin-pill" URL from a second process toggles the panel: out, then in again.
    for (const bool expectMapped : {false, true}) {
        SCOPED_TRACE(expectMapped ? "toggled in" : "toggled out");
        testhost::Process url(helperBinary(), {"plovin-pill://toggle"}, testhost::Process::Options{true});
        ASSERT_TRUE(url.waitExit(5s)) << url.stderrText();
        EXPECT_TRUE(eventually([&] { return bool(panel()) == expectMapped; }, 3000)) << helper->stderrText();
        EXPECT_TRUE(focusedWindow->hasFocus());
    }
    EXPECT_FALSE(link.sawBadFrame());
    helper->closeStdin();
    EXPECT_TRUE(helper->waitExit(5s)) << helper->stderrText();
}
