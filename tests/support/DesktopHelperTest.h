#pragma once
// The helper on a desktop, end to end: a private X server (Xvfb) with the window manager stand-in and an
// ordinary application window that holds the focus, the private PulseAudio server with speech at the
// microphone and the speakers, the real helper over standard input/output driven by the test host, and a
// stand-in meeting application that takes the microphone. DISPLAY points at the private server for the
// helpers the test starts (the test process itself never opens a toolkit on it).
//
// Tests skip when Xvfb or pulseaudio cannot be started.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestHostProcess.h"
#include "support/HelperFolders.h"
#include "support/ScopedEnvironment.h"
#include "support/StandInMeetingApp.h"
#include "support/X11Server.h"

namespace pill::test {

class DesktopHelperTest : public HelperProcessTest {
public:
    static void SetUpTestSuite() {
        HelperProcessTest::SetUpTestSuite();
        if (!PulseRig::available()) return;
        speech("near", meetingNearText, 0, "en");
        speech("far", meetingFarText, 0, "en+f3");
    }

    // The screen of the private display; the focused window sits in its upper left part.
    static constexpr int kScreenWidth = 1280;
    static constexpr int kScreenHeight = 800;

protected:
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<FakeWindowManager> windowManager;
    std::unique_ptr<FocusedWindow> focusedWindow;
    std::optional<ScopedEnvironment> display;
    std::optional<ScopedEnvironment> tmpdir;
    std::vector<PulseRig::Player> players;

    void SetUp() override {
        HelperProcessTest::SetUp();
        if (IsSkipped()) return;
        // The owner pid file is looked for in the temporary folder: each test has its own.
        std::filesystem::create_directories(home / "tmp");
        tmpdir.emplace("TMPDIR", (home / "tmp").string());
        // The host is installed: a prompt may be offered (without it the helper would end at the first).
        std::filesystem::create_directories(home / "Pendrik");
        std::filesystem::create_directories(home / "config" / "plovin-pill");
        std::ofstream(home / "config" / "plovin-pill" / "user-defaults.json")
            << "{\"host.applicationPath\": \"" << (home / "Pendrik").string() << "\"}";
        xvfb = std::make_unique<Xvfb>(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24");
        if (xvfb->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        windowManager = std::make_unique<FakeWindowManager>(xvfb->display());
        focusedWindow = std::make_unique<FocusedWindow>(xvfb->display(), *windowManager, 40, 40, 600, 400);
        display.emplace("DISPLAY", xvfb->display());
    }

    void TearDown() override {
        players.clear();
        display.reset();
        tmpdir.reset();
        HelperProcessTest::TearDown();
    }

    // The helper over standard input/output, on the private display (and whatever DISPLAY says now).
    std::unique_ptr<testhost::Process> startHelper(std::vector<std::string> extraArguments = {},
                                                   testhost::Process::Options options = {}) {
        std::vector<std::string> arguments = {"--bridge-stdio", "--localstore=" + store()};
        for (auto& a : extraArguments) arguments.push_back(std::move(a));
        return std::make_unique<testhost::Process>(helperBinary(), arguments, options);
    }

    // Speech at the microphone and from the speakers, as in a meeting.
    void playSpeech() {
        players.push_back(rig().play("mic-feed", (folder() / "near.wav").string()));
        players.push_back(rig().play("speakers", (folder() / "far.wav").string()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    std::unique_ptr<StandInMeetingApp> takeMicrophone() { return std::make_unique<StandInMeetingApp>(rig().server()); }

    // Whether a helper is a client of the private display: Qt's own windows carry the application's name.
    bool helperIsOnTheDisplay() const {
        for (const auto& name : topLevelWindowNames(xvfb->display()))
            if (name.find("plovin-pill") != std::string::npos) return true;
        return false;
    }
};

}  // namespace pill::test
