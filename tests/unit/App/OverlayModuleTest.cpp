// The overlay module as the helper loads it: its own module loads and offers a whole table; anything else in
// its place is refused with a reason that names what went wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OverlayModule.h"
#include "support/TempDir.h"

using namespace pill;

// Loads the overlay module from the build folder and checks its version and factory entries, then
// feeds the loader things that are no such module, and last checks where the running helper would
// look for it. A failed load yields an empty result and puts the reason in the error string, which
// the tests search for a telling part.
TEST(OverlayModule, TheHelpersOwnModuleLoadsWithTheCurrentTable) {
    std::string error;
    auto module = OverlayModule::load(std::filesystem::path(PILL_BINARY_DIR) / OverlayModule::fileName, error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(module->table().version, OverlayModuleTable::currentVersion);
    EXPECT_NE(module->table().makeApplication, nullptr);
    EXPECT_NE(module->table().makePanel, nullptr);
}

TEST(OverlayModule, WhatIsNoOverlayModuleIsRefusedWithItsReason) {
    pill::test::TempDir dir;
    const auto text = dir.path() / "text.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(text) << "not a shared object\n";
    struct Case {
        const char* what;
        std::filesystem::path file;
        std::string reasonHas;
    };
    const std::vector<Case> cases = {
        {"no file", dir.path() / OverlayModule::fileName, (dir.path() / OverlayModule::fileName).string()},
        {"not a shared object", text, text.string()},
        {"a library without the entry point", "libz.so.1", std::string("has no ") + OverlayModule::entryPoint},
        {"no folder known", std::filesystem::path(), "folder is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so a reason left by the previous one cannot satisfy the check.
        std::string error;
        EXPECT_FALSE(OverlayModule::load(c.file, error));
        EXPECT_NE(error.find(c.reasonHas), std::string::npos) << error;
    }
}

TEST(OverlayModule, TheRunningBinarysFolderHoldsIt) {
    const auto beside = OverlayModule::besideExecutable();
    EXPECT_EQ(beside.filename(), OverlayModule::fileName);
    // The link names the running binary itself, so the expected folder does not depend on the
    // working directory.
    EXPECT_EQ(beside.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}
