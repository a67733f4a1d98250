// The toolkit's application object as the helper makes it: without the desktop's settings, with the
// program's environment as it was before, so that the programs the helper starts get the user's input
// method, and with numbers written and read in the C form whatever the user's locale. Each case makes its
// application object in a process of its own (Qt allows one per process).
#include <gtest/gtest.h>
#include <langinfo.h>

#include <QApplication>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Overlay/ToolkitApplication.h"
#include "support/CompiledLocale.h"
#include "support/ScopedEnvironment.h"

namespace {

// Exit codes of the child: 0 when everything held, else the first thing that did not.
enum Outcome { held = 0, noApplication = 2, desktopAware = 3, variableChanged = 4, numbersFollowTheUser = 5,
               userCategoryLost = 6 };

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

// Under the user's locale `name` (from LC_ALL): what the C library writes and reads of numbers once the
// object exists, and which of the user's categories it still has.
int makeUnderLocale(const std::string& name) {
    setenv("LC_ALL", name.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char programName[] = "test_Overlay";
    static char* argv[] = {programName, nullptr};
    auto application = pill::makeToolkitApplication(argc, argv);
    if (!application) return noApplication;

    char written[32];
    std::snprintf(written, sizeof written, "%.1f", -42.5);
    const std::string wholeNumber = std::to_string(1.5);
    const char text[] = "1.5";
    char* end = nullptr;
    const double read = std::strtod(text, &end);
    if (std::strcmp(written, "-42.5") != 0 || wholeNumber != "1.500000" || read != 1.5 || *end != '\0') {
        std::fprintf(stderr, "wrote %s and %s, read \"%s\" as %g up to \"%s\"\n", written, wholeNumber.c_str(), text,
                     read, end);
        return numbersFollowTheUser;
    }
    // The rest stays the user's: character classes for input and file names, dates, messages.
    for (const int category : {LC_CTYPE, LC_TIME, LC_COLLATE, LC_MESSAGES}) {
        const char* now = std::setlocale(category, nullptr);
        if (!now || name != now) {
            std::fprintf(stderr, "category %d is %s\n", category, now ? now : "(none)");
            return userCategoryLost;
        }
    }
    return held;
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

TEST(ToolkitApplication, UnderAUsersLocaleNumbersKeepTheCFormAndEverythingElseFollowsTheUser) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A point is the decimal separator nowhere among these; Russian groups digits with a non-ASCII space,
    // Brazilian Portuguese with the point itself.
    const char* const locales[] = {"de_DE.UTF-8", "ru_RU.UTF-8", "pt_BR.UTF-8"};
    for (const std::string name : locales) {
        SCOPED_TRACE(name);
        const pill::test::CompiledLocale locale = pill::test::compiledLocale(name);
        ASSERT_TRUE(locale.error.empty()) << locale.error;
        pill::test::ScopedEnvironment path("LOCPATH", locale.folder);
        // Without a locale that writes numbers otherwise the case would prove nothing.
        const locale_t user = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
        ASSERT_NE(user, nullptr) << name << " is not usable from " << locale.folder;
        const std::string point = nl_langinfo_l(RADIXCHAR, user);
        freelocale(user);
        ASSERT_EQ(point, ",");
        EXPECT_EXIT(std::exit(makeUnderLocale(name)), ::testing::ExitedWithCode(held), "");
    }
}
