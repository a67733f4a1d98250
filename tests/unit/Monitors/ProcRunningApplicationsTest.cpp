/*
 * Checks how a pid becomes an application: which desktop entry starts an executable, how a live
 * process is described by that entry or by its file name, and which ancestor a child process
 * belongs to. The index tests build folders of entries and programs, the description tests use
 * this test process and a forked child through the real /proc, and the ancestor test builds a
 * small fake /proc. Matching rests on executable paths throughout, so the helpers return them with
 * links resolved.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/DesktopEntryIndex.h"
#include "Platform/ProcProcesses.h"
#include "Platform/ProcRunningApplications.h"
#include "support/TempDir.h"

using namespace pill;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// An executable file (its content does not matter: only its path is matched).
fs::path program(const fs::path& folder, const std::string& name) {
    const auto path = folder / name;
    writeFile(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return fs::canonical(path);
}

// extra follows the Exec line and thus stays in the same group; each line in it has to bring its
// own line end.
std::string entryText(const std::string& name, const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

std::string executableOfThisProcess() { return fs::canonical("/proc/self/exe").string(); }

}  // namespace

TEST(DesktopEntryIndex, FindsTheEntryThatStartsAnExecutable) {
    test::TempDir dir;
    const auto bin = dir / "bin";
    const auto first = dir / "first" / "applications";
    const auto second = dir / "second" / "applications";
    const auto zoom = program(bin, "zoom");
    const auto chat = program(bin, "chat app");
    const auto relay = program(bin, "relay");
    const auto tool = program(bin, "tool");
    const auto hidden = program(bin, "hidden");
    const auto link = program(bin, "linked");
    const auto viaTry = program(bin, "tryexec-target");
    const auto shadowed = program(bin, "shadowed");
    // The field code %U is an argument and not part of the program. The id is the file name
    // without ".desktop".
    writeFile(first / "us.zoom.Zoom.desktop", entryText("Zoom", zoom.string() + " %U"));
    // The path contains a space, so it is quoted, and only the quoted part names the program. The
    // entry lies in a subfolder, whose name joins the id with a dash: vendor/chat.desktop becomes
    // "vendor-chat".
    writeFile(first / "vendor" / "chat.desktop", entryText("Chat", "\"" + chat.string() + "\" --flag"));
    // The program is the one after env and its variable assignments; taking the first word would
    // tie the entry to env.
    writeFile(first / "relay.desktop", entryText("Relay", "env GDK_BACKEND=x11 " + relay.string() + " %F"));
    writeFile(first / "tool.desktop", entryText("Tool", "tool --open"));  // found on the search path
    writeFile(first / "hidden.desktop", entryText("Hidden", hidden.string(), "Hidden=true\n"));
    writeFile(first / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nExec=" + link.string() + "\n");
    // Exec names a wrapper, so only TryExec leads from this entry to the program.
    writeFile(first / "wrapped.desktop", entryText("Wrapped", "/usr/bin/some-wrapper --run x", "TryExec=" + viaTry.string() + "\n"));
    // Both files have the id "nameless". The one in the earlier folder wins as a whole, so the
    // result has no name, and "Shadowed" is not borrowed from the later one.
    writeFile(first / "nameless.desktop", "[Desktop Entry]\nType=Application\nExec=" + shadowed.string() + "\n");
    writeFile(second / "nameless.desktop", entryText("Shadowed", shadowed.string()));
    // A different id for the same program: here the order of the folders decides, and "Zoom" from
    // the first one is found.
    writeFile(second / "zoom-copy.desktop", entryText("Zoom Copy", zoom.string()));
    // This file has just an action group and no main one, so its Exec line must not count. It
    // shares its program with the Type=Link entry, and the expected miss covers both.
    writeFile(first / "group.desktop", "[Desktop Action new]\nExec=" + link.string() + "\n");

    // Neither the missing folder nor the missing directory on the search path may disturb the
    // rest. The search path serves "tool --open", whose Exec gives no folder.
    DesktopEntryIndex index({first, second, dir / "missing" / "applications"}, "/nonexistent:" + bin.string());
    struct Case {
        fs::path executable;
        std::optional<std::string> id;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {zoom, "us.zoom.Zoom", "Zoom"},  // the earlier folder wins
        {chat, "vendor-chat", "Chat"},
        {relay, "relay", "Relay"},
        {tool, "tool", "Tool"},
        {hidden, std::nullopt, std::nullopt},
        {link, std::nullopt, std::nullopt},
        {viaTry, "wrapped", "Wrapped"},
        {shadowed, "nameless", std::nullopt},  // the earlier entry of that id hides the later one
        {bin / "unknown", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.string());
        const auto entry = index.entryForExecutable(c.executable.string());
        ASSERT_EQ(entry.has_value(), c.id.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->id, *c.id);
        EXPECT_EQ(entry->name, c.name);
    }
}

TEST(DesktopEntryIndex, ANewEntryIsSeenOnceItsFolderChanges) {
    test::TempDir dir;
    const auto apps = dir / "applications";
    fs::create_directories(apps);
    const auto meet = program(dir / "bin", "meet");
    DesktopEntryIndex index({apps}, "");
    // This miss makes the index look at the folder while it is still empty. The hit below can then
    // come only from reading the folder again.
    EXPECT_FALSE(index.entryForExecutable(meet.string()));
    writeFile(apps / "org.meet.Meet.desktop", entryText("Meet", meet.string()));
    // Folder times may have a coarse resolution: make the change visible whatever it is.
    fs::last_write_time(apps, fs::last_write_time(apps) + std::chrono::seconds(5));
    auto entry = index.entryForExecutable(meet.string());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, "org.meet.Meet");
}

TEST(ProcRunningApplications, DescribesALiveProcessByItsExecutable) {
    test::TempDir dir;
    auto noEntries = std::make_shared<DesktopEntryIndex>(std::vector<fs::path>{dir / "applications"}, "");
    ProcRunningApplications apps(noEntries, "/proc");
    // Without an entry, the id falls back to the executable's file name and the name stays unset,
    // which leaves the choice of a display name to the caller.
    const auto self = apps.withProcessIdentifier(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, getpid());
    EXPECT_EQ(self->executablePath, executableOfThisProcess());
    EXPECT_EQ(self->bundleIdentifier, fs::path(executableOfThisProcess()).filename().string());
    EXPECT_FALSE(self->localizedName);

    // With a desktop entry for it, the entry's id and name.
    writeFile(dir / "applications" / "org.rig.Tests.desktop", entryText("Rig Tests", executableOfThisProcess()));
    // A new index over the same folder, which now exists and holds the entry.
    ProcRunningApplications named(std::make_shared<DesktopEntryIndex>(std::vector<fs::path>{dir / "applications"}, ""),
                                  "/proc");
    const auto described = named.withProcessIdentifier(getpid());
    ASSERT_TRUE(described);
    EXPECT_EQ(described->bundleIdentifier, "org.rig.Tests");
    EXPECT_EQ(described->localizedName, "Rig Tests");
    const auto byId = named.withBundleIdentifier("org.rig.Tests");
    ASSERT_FALSE(byId.empty());
    // Other processes may run the same executable, so the test looks for its own pid among the
    // results instead of expecting exactly one. The order by pid keeps the result stable between
    // calls.
    EXPECT_TRUE(std::any_of(byId.begin(), byId.end(), [](const auto& a) { return a.pid == getpid(); }));
    EXPECT_TRUE(std::is_sorted(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    EXPECT_TRUE(named.withBundleIdentifier("org.nobody.Runs").empty());
}

TEST(ProcRunningApplications, AZombieOrAGoneProcessIsNotRunning) {
    ProcRunningApplications apps;
    const pid_t child = fork();
    if (child == 0) _exit(0);
    // Exited but not reaped yet: a zombie.
    for (int i = 0; i < 500; ++i) {
        auto status = readProcStatus(child);
        if (status && status->state == 'Z') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(readProcStatus(child)->state, 'Z');
    // The zombie still has its /proc entry, so finding the entry is not enough; the state has to
    // be examined too. After waitpid() the entry itself is gone, and the result must be the same.
    EXPECT_FALSE(apps.withProcessIdentifier(child));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(apps.withProcessIdentifier(child));
    EXPECT_FALSE(apps.withProcessIdentifier(0));
    EXPECT_FALSE(apps.withProcessIdentifier(-1));
}

// A fake /proc: each process a folder with its "stat" and an "exe" link.
TEST(ProcProcesses, AChildOfTheSameExecutableBelongsToItsTopMostSuchAncestor) {
    test::TempDir root;
    // Writes the start of a stat line, "pid (comm) state parent ...", with the state always S. The
    // exe links may point to files that do not exist, because only the text of the link is read.
    // An empty exe leaves the link out.
    auto process = [&](int pid, int parent, const std::string& exe, const std::string& comm = "app") {
        const auto folder = root / std::to_string(pid);
        writeFile(folder / "stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(parent) + " 1 1 0 -1\n");
        if (!exe.empty()) fs::create_symlink(exe, folder / "exe");
    };
    process(100, 1, "/usr/lib/chat/chat");           // the application
    process(101, 100, "/usr/lib/chat/chat");         // its utility child
    // The command contains ") S 7 (", which looks like the end of the name. A parser stopping at
    // the first parenthesis would read parent 7; the last one must end the name, giving 101.
    process(102, 101, "/usr/lib/chat/chat", "a) S 7 (x");  // a grandchild with a hostile command name
    process(103, 100, "/usr/bin/helper-tool");       // another executable under it
    // Its executable equals that of 100, but 103 in between runs another one. The climb stops at
    // the first difference, so 104 owns itself.
    process(104, 103, "/usr/lib/chat/chat");         // same executable, but not a direct line
    process(200, 1, "/usr/bin/zoom");
    process(201, 200, "");                           // executable unreadable
    process(300, 999, "/usr/bin/orphan");            // parent gone
    process(400, 401, "/usr/bin/loop");              // a /proc that changed under us: a cycle
    process(401, 400, "/usr/bin/loop");
    // The kernel adds " (deleted)" to the link once the file is removed, as when a program is
    // updated while it runs. The suffix is dropped before comparing, so 501 still belongs to 500.
    process(500, 1, "/usr/lib/old/app (deleted)");
    process(501, 500, "/usr/lib/old/app");
    struct Case {
        int pid, owner;
    };
    // For example, 102 climbs to 101 and 100 and stops there, since 1 has no folder. A process
    // whose executable or parent cannot be read is its own owner, and so is 999, which has no
    // folder at all.
    for (const Case& c : {Case{100, 100}, Case{101, 100}, Case{102, 100}, Case{103, 103}, Case{104, 104},
                          Case{200, 200}, Case{201, 201}, Case{300, 300}, Case{999, 999}, Case{501, 500}}) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(topMostSameExecutableAncestor(c.pid, root.path()), c.owner);
    }
    // A cycle ends within the bound.
    const int top = topMostSameExecutableAncestor(400, root.path());
    EXPECT_TRUE(top == 400 || top == 401);
    EXPECT_EQ(readProcStatus(102, root.path())->parentPid, 101);
    EXPECT_EQ(readProcStatus(102, root.path())->command, "a) S 7 (x");
    EXPECT_EQ(executablePathOf(500, root.path()), "/usr/lib/old/app");
}
