// The toolkit's application object as the helper makes it: without the desktop's settings, and with the
// program's environment as it was before, so that the programs the helper starts get the user's input
// method. Each case makes its application object in a process of its own (Qt allows one per process).
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Overlay/ToolkitApplication.h"

namespace {

// Exit codes of the child: 0 when everything held, else the first thing that did not.
enum Outcome { held = 0, noApplication = 2, desktopAware = 3, variableChanged = 4 };

int makeAndCheck(const std::optional<std::string>& inputMethod) {
    if (inputMethod) {
        setenv("QT_IM_MODULE", inputMethod->c_str(), 1);
    } else {
        unsetenv("QT_IM_MODULE");
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_Overlay";
    static char* argv[] = {name, nullptr};
    auto application = pill::makeToolkitApplication(argc, argv);
    if (!application) return noApplication;
    if (QGuiApplication::desktopSettingsAware()) return desktopAware;
    const char* after = std::getenv("QT_IM_MODULE");
    const bool same = inputMethod ? (after && *inputMethod == after) : after == nullptr;
    return same ? held : variableChanged;
}

}  // namespace

TEST(ToolkitApplication, IgnoresTheDesktopsSettingsAndLeavesTheInputMethodVariableAsItWas) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::optional<std::string> cases[] = {std::string("ibus"), std::string(""), std::nullopt};
    for (const auto& inputMethod : cases) {
        SCOPED_TRACE(inputMethod ? "QT_IM_MODULE=" + *inputMethod : "QT_IM_MODULE unset");
        EXPECT_EXIT(std::exit(makeAndCheck(inputMethod)), ::testing::ExitedWithCode(held), "");
    }
}
