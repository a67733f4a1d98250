#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/JsonFileUserDefaults.h"
#include "Services/DisabledAppsPreferencesStore.h"
#include "support/TempDir.h"

using namespace pill;
using nlohmann::json;

// The process's store is created on first use from the environment; nothing else in this test program
// touches it, so this test decides where it lives.
TEST(StandardUserDefaults, LivesUnderXdgConfigHomeAndBacksTheSharedStores) {
    static test::TempDir dir;  // outlives the process-wide store's last use in this program
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1), 0);

    JsonFileUserDefaults& standard = JsonFileUserDefaults::standard();
    EXPECT_EQ(standard.path(), dir.path() / "plovin-pill" / "user-defaults.json");
    EXPECT_EQ(&UserDefaults::standard(), static_cast<UserDefaults*>(&standard));

    testing::internal::CaptureStdout();
    DisabledAppsPreferencesStore::shared().disable("Zoom");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(DisabledAppsPreferencesStore::shared().isDisabled("Zoom"));
    EXPECT_EQ(JsonFileUserDefaults(standard.path()).value(DisabledAppsPreferencesStore::key), json::array({"Zoom"}));
}
