// Where the host is installed and how its running copies are found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Services/PendrikHostApp.h"
#include "support/TempDir.h"

using namespace pill;
using nlohmann::json;

namespace {

// Stands in for the system's application list. A test fills byPid, and both lookups read that map,
// so a pid left out of it looks like a process that has ended. Walking a std::map goes by
// ascending key, so a lookup by id returns its copies in pid order.
class FakeApplications final : public RunningApplications {
public:
    std::map<int, RunningApplication> byPid;
    std::optional<RunningApplication> withProcessIdentifier(int pid) const override {
        auto it = byPid.find(pid);
        if (it == byPid.end()) return std::nullopt;
        return it->second;
    }
    std::vector<RunningApplication> withBundleIdentifier(const std::string& id) const override {
        std::vector<RunningApplication> out;
        for (const auto& [pid, app] : byPid)
            if (app.bundleIdentifier == id) out.push_back(app);
        return out;
    }
};

}  // namespace

TEST(PendrikHostApp, SettingsWithTheirDefaults) {
    InMemoryUserDefaults defaults;
    auto host = PendrikHostApp::fromDefaults(defaults);
    EXPECT_EQ(host.applicationPath, "/opt/Pendrik");
    EXPECT_EQ(host.applicationId, "pendrik");
    defaults.set("host.applicationPath", "/usr/lib/pendrik");
    // A number under a text setting is passed over: the id stays "pendrik" while the valid path
    // beside it is taken.
    defaults.set("host.applicationId", 12);
    host = PendrikHostApp::fromDefaults(defaults);
    EXPECT_EQ(host.applicationPath, "/usr/lib/pendrik");
    EXPECT_EQ(host.applicationId, "pendrik");
    // An empty path counts as unset, so the default folder comes back.
    defaults.set("host.applicationPath", "");
    EXPECT_EQ(PendrikHostApp::fromDefaults(defaults).applicationPath, "/opt/Pendrik");
}

TEST(PendrikHostApp, ExecutablesUnderTheInstallationFolder) {
    struct Case {
        const char* folder;
        const char* executable;
        bool held;
    };
    // The match goes by whole path components and by case: "/opt/PendrikBeta" begins with the same
    // characters as "/opt/Pendrik" but is another folder. A trailing slash makes no difference,
    // and the path itself counts as held, which is what lets a single AppImage file serve as the
    // installation.
    const Case cases[] = {
        {"/opt/Pendrik", "/opt/Pendrik/pendrik", true},
        {"/opt/Pendrik", "/opt/Pendrik/resources/helper/pendrik-gpu", true},
        {"/opt/Pendrik/", "/opt/Pendrik/pendrik", true},
        {"/opt/Pendrik", "/opt/Pendrik", true},
        {"/opt/Pendrik", "/opt/PendrikBeta/pendrik", false},
        {"/opt/Pendrik", "/opt/pendrik/pendrik", false},
        {"/opt/Pendrik", "", false},
        {"/opt/Pendrik/pendrik.AppImage", "/opt/Pendrik/pendrik.AppImage", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.executable);
        PendrikHostApp host;
        host.applicationPath = c.folder;
        EXPECT_EQ(host.holdsExecutable(c.executable), c.held);
    }
}

TEST(PendrikHostApp, RunningCopiesByIdOrByFolder) {
    FakeApplications apps;
    apps.byPid[30] = {30, "pendrik", "Pendrik", "/home/u/Applications/pendrik"};        // by id
    apps.byPid[10] = {10, "pendrik-gpu", "pendrik-gpu", "/opt/Pendrik/pendrik-gpu"};    // by folder
    apps.byPid[20] = {20, "pendrik", "Pendrik", "/opt/Pendrik/pendrik"};                // both, once
    apps.byPid[40] = {40, "zoom", "Zoom", "/opt/zoom/zoom"};
    const std::vector<ProcessExecutable> processes = {
        {10, "/opt/Pendrik/pendrik-gpu"}, {20, "/opt/Pendrik/pendrik"}, {30, "/home/u/Applications/pendrik"},
        {40, "/opt/zoom/zoom"},
        {50, "/opt/Pendrik/ended"},  // gone by the time it is asked about
    };
    PendrikHostApp host;
    std::vector<int> pids;
    for (const auto& app : host.running(apps, processes)) pids.push_back(app.pid);
    // The id alone finds 20 and 30, the folder alone 10 and 20; the union lists 20 once, in pid
    // order. Process 50 lies in the folder but has no entry in byPid, so it is left out.
    EXPECT_EQ(pids, (std::vector<int>{10, 20, 30}));
    // With neither the id nor the folder matching, the same processes give an empty list.
    host.applicationId = "other";
    host.applicationPath = "/nowhere";
    EXPECT_TRUE(host.running(apps, processes).empty());
}

TEST(PendrikHostApp, InstalledWhenAFileOrFolderIsThere) {
    test::TempDir dir;
    PendrikHostApp host;
    host.applicationPath = (dir / "Pendrik").string();
    EXPECT_FALSE(host.isInstalled());
    std::filesystem::create_directory(dir / "Pendrik");
    EXPECT_TRUE(host.isInstalled());
    // A plain file at the path is enough; it need not be a folder.
    host.applicationPath = (dir / "pendrik.AppImage").string();
    { std::ofstream(dir / "pendrik.AppImage") << "x"; }
    EXPECT_TRUE(host.isInstalled());
}
