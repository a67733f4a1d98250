#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Platform/DesktopEntryFile.h"
#include "Platform/DesktopEntryIndex.h"
#include "Platform/LoginItem.h"
#include "Platform/MainLoop.h"
#include "Platform/SingleInstance.h"
#include "Platform/UniqueFd.h"
#include "support/RefusedThreadStarts.h"
#include "support/TempDir.h"

using namespace pill;

TEST(MainLoop, RunsJobsInOrderAndStopsOnQuit) {
    MainLoop loop;
    std::vector<int> seen;
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) loop.async([&seen, i] { seen.push_back(i); });
        loop.async([&] {
            EXPECT_TRUE(loop.isCurrent());
            loop.quit();
        });
    });
    loop.run();
    poster.join();
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
    loop.async([&] { seen.push_back(-1); });  // dropped after quit
    EXPECT_EQ(seen.size(), 50u);
}

TEST(MainLoop, CallsBackForReadableDescriptors) {
    MainLoop loop;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    loop.watchFd(p[0], [&] {
        char buf[16];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (got == "hi") loop.quit();
    });
    std::thread writer([&] { ASSERT_EQ(write(p[1], "hi", 2), 2); });
    loop.run();
    writer.join();
    EXPECT_EQ(got, "hi");
    close(p[0]);
    close(p[1]);
}

TEST(LoginItem, RegistersOnceThenReportsAlreadyRegisteredAndUnregisters) {
    test::TempDir dir;
    LoginItem item(dir.path().string(), "/opt/Pendrik helper/plovin-pill");
    auto first = item.registerItem();
    EXPECT_TRUE(first.ok) << first.message;
    std::ifstream in(item.entryPath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.str().find("Name="), std::string::npos);
    EXPECT_NE(text.str().find("Exec=\"/opt/Pendrik helper/plovin-pill\"\n"), std::string::npos);

    auto second = item.registerItem();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.code, LoginItem::kAlreadyRegistered);

    EXPECT_TRUE(item.unregisterItem().ok);
    auto again = item.unregisterItem();
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.code, LoginItem::kNotRegistered);
}

TEST(LoginItem, QuotesReservedCharactersInExec) {
    LoginItem item("/nonexistent", "/a/$b\"c`d\\e");
    // Quoted and escaped for the command line, then each backslash escaped again for the key file.
    EXPECT_NE(item.entryText().find(R"(Exec="/a/\\$b\\"c\\`d\\\\e")" "\n"), std::string::npos) << item.entryText();
}

namespace {

// An Exec value as the Desktop Entry rules read it: the key file's string escapes undone first, then the
// command line split into arguments with their quoting undone, then "%%" made "%". Nothing when the value
// breaks a rule (an unknown escape, a reserved character outside quotes or left unescaped inside them, a
// field code inside quotes).
std::optional<std::vector<std::string>> execArguments(const std::string& value) {
    std::string line;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            line += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': line += ' '; break;
            case 'n': line += '\n'; break;
            case 't': line += '\t'; break;
            case 'r': line += '\r'; break;
            case '\\': line += '\\'; break;
            default: return std::nullopt;
        }
    }
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> arguments;
    std::optional<std::string> argument;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (argument) arguments.push_back(*argument);
            argument.reset();
            continue;
        }
        if (!argument) argument.emplace();
        if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size()) return std::nullopt;
                const char q = line[i];
                if (q == '"') break;
                if (q == '\\') {
                    if (i + 1 == line.size() || std::string("\"`$\\").find(line[i + 1]) == std::string::npos) {
                        return std::nullopt;
                    }
                    *argument += line[++i];
                } else if (q == '`' || q == '$') {
                    return std::nullopt;
                } else if (q == '%') {
                    if (i + 1 == line.size() || line[i + 1] != '%') return std::nullopt;
                    *argument += line[++i];
                } else {
                    *argument += q;
                }
            }
        } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            *argument += line[++i];
        } else if (c == '%' || reserved.find(c) != std::string::npos) {
            return std::nullopt;
        } else {
            *argument += c;
        }
    }
    if (argument) arguments.push_back(*argument);
    return arguments;
}

}  // namespace

// Whatever the program's path holds, the entry starts that path and nothing else: as the desktop's own
// launcher reads the Exec value, and as this helper's own reader of desktop entries does.
TEST(LoginItem, TheExecValueStartsTheProgramWhateverItsPathHolds) {
    const std::vector<std::pair<const char*, std::string>> folders = {
        {"a space", "Pendrik helper"},
        {"a double quote", "say \"hi\""},
        {"a backtick", "`id`"},
        {"a dollar sign", "$HOME"},
        {"a backslash", "back\\slash"},
        {"a percent sign", "p%b q"},
        {"a field code's look", "%U %%"},
        {"other reserved characters", "a'b;c&d|e*f?g#h(i)~j<k>l"},
        {"a tab", "tab\there"},
        {"a line end that reads as a key", "x\nHidden=true"},
        {"all at once", "\\$`\"%% %\\\\"},
    };
    for (const auto& [what, folder] : folders) {
        SCOPED_TRACE(what);
        test::TempDir dir;
        const auto program = dir / "programs" / folder / "plovin-pill";
        std::filesystem::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        LoginItem item((dir / "config").string(), program.string());
        ASSERT_TRUE(item.registerItem().ok);
        std::ifstream in(item.entryPath());
        std::vector<std::string> keys;
        std::optional<std::string> exec;
        for (const auto& [key, value] : desktopEntryMainGroup(in)) {
            keys.push_back(key);
            if (key == "Exec") exec = value;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"Type", "Name", "Exec", "NoDisplay", "X-GNOME-Autostart-enabled"}));
        ASSERT_TRUE(exec);
        // Launchers look the program's own word up before they undo "%%" (GLib's and systemd's do): a path
        // with a "%" is started through env, whose argument it then is.
        const auto expected = folder.find('%') == std::string::npos
                                      ? std::vector<std::string>{program.string()}
                                      : std::vector<std::string>{"env", program.string()};
        EXPECT_EQ(execArguments(*exec), expected) << *exec;

        const auto applications = dir / "applications";
        std::filesystem::create_directories(applications);
        std::filesystem::copy_file(item.entryPath(), applications / "plovin-pill.desktop");
        const auto entry = DesktopEntryIndex({applications}, "").entryForExecutable(
                std::filesystem::canonical(program).string());
        ASSERT_TRUE(entry) << *exec;
        EXPECT_EQ(entry->id, "plovin-pill");
    }
}

// The desktop's settings turn an autostart entry off by marking it; the helper, which registers at every
// launch, leaves such an entry as it is. An entry that is merely different (an older program path) is
// brought up to date.
TEST(LoginItem, AnEntryTheUserTurnedOffStaysOff) {
    struct Case {
        const char* name;
        const char* entry;
        bool keptOff;
    };
    const Case cases[] = {
        {"hidden", "[Desktop Entry]\nType=Application\nExec=/old/plovin-pill\nHidden=true\n", true},
        {"not enabled", "[Desktop Entry]\nExec=/old/plovin-pill\nX-GNOME-Autostart-enabled = false\n", true},
        {"enabled elsewhere", "[Desktop Entry]\nExec=/old/plovin-pill\nX-GNOME-Autostart-enabled=true\n", false},
        {"another group", "[Desktop Entry]\nExec=/old/plovin-pill\n[Desktop Action x]\nHidden=true\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        LoginItem item(dir.path().string(), "/opt/plovin-pill");
        std::filesystem::create_directories(std::filesystem::path(item.entryPath()).parent_path());
        std::ofstream(item.entryPath()) << c.entry;
        const auto result = item.registerItem();
        std::ifstream in(item.entryPath());
        std::stringstream now;
        now << in.rdbuf();
        if (c.keptOff) {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.code, LoginItem::kTurnedOffByUser);
            EXPECT_EQ(result.message, "the login item was turned off by the user");
            EXPECT_EQ(now.str(), c.entry);
        } else {
            EXPECT_TRUE(result.ok) << result.message;
            EXPECT_EQ(now.str(), item.entryText());
        }
    }
}

// Registration runs at every launch, before the helper serves anything: whatever stands at the entry's
// path (or where its new text is written first), the answer comes at once and nothing but a regular file
// is read or replaced.
// A path with both "%" and "=" cannot be written so that launchers start it (the "%" needs env, which takes
// a word with "=" for a setting): nothing is written, and the result says why.
TEST(LoginItem, APathNoLauncherCouldStartIsRefusedWithoutWritingAnEntry) {
    test::TempDir dir;
    LoginItem item(dir.path().string(), "/opt/a=b%c/plovin-pill");
    const auto result = item.registerItem();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, LoginItem::kIoError);
    EXPECT_NE(result.message.find("/opt/a=b%c/plovin-pill"), std::string::npos) << result.message;
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    EXPECT_TRUE(LoginItem(dir.path().string(), "/opt/a=b/plovin-pill").registerItem().ok);
}

// An entry kept elsewhere and linked into the autostart folder is read through its link, and the link stays
// as the user made it.
TEST(LoginItem, AnEntryLinkedFromElsewhereIsReadThroughItsLink) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    LoginItem item(dir.path().string(), "/opt/plovin-pill");
    const fs::path entry = item.entryPath();
    fs::create_directories(entry.parent_path());
    const fs::path kept = dir / "dotfiles" / "plovin-pill.desktop";
    fs::create_directories(kept.parent_path());
    std::ofstream(kept) << item.entryText();
    fs::create_symlink(kept, entry);

    const auto result = item.registerItem();
    EXPECT_EQ(result.code, LoginItem::kAlreadyRegistered) << result.message;
    EXPECT_TRUE(fs::is_symlink(entry));

    // One that holds another entry (an older path) is the user's to change: neither the link nor their copy
    // is replaced behind their back, and the result says why.
    std::ofstream(kept) << "[Desktop Entry]\nType=Application\nExec=/old/plovin-pill\n";
    const auto stale = item.registerItem();
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.code, LoginItem::kIoError);
    EXPECT_NE(stale.message.find(entry.string()), std::string::npos) << stale.message;
    EXPECT_TRUE(fs::is_symlink(entry));
}

TEST(LoginItem, SomethingOtherThanAFileInTheEntrysPlaceNeverHoldsTheRegistration) {
    namespace fs = std::filesystem;
    enum class Place { entry, linkToFifo, newText };
    struct Case {
        const char* name;
        Place place;
        bool registered;
    };
    const Case cases[] = {
        {"a FIFO at the entry's path", Place::entry, false},
        {"a symbolic link to a FIFO at the entry's path", Place::linkToFifo, false},
        {"a FIFO where the new entry is written first", Place::newText, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        LoginItem item(dir.path().string(), "/opt/plovin-pill");
        const fs::path entry = item.entryPath();
        fs::create_directories(entry.parent_path());
        const fs::path fifo = c.place == Place::entry     ? entry
                              : c.place == Place::newText ? fs::path(item.entryPath() + ".tmp")
                                                          : dir / "elsewhere.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        if (c.place == Place::linkToFifo) fs::create_symlink(fifo, entry);

        auto registration = std::async(std::launch::async, [&item] { return item.registerItem(); });
        if (registration.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the registration waited on the FIFO";
            // Lets the stuck open go on, so that the test ends: a reader sees the end at once, a writer
            // finds a reader for as long as it writes.
            UniqueFd partner(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
            if (c.place != Place::newText) partner.close();
            registration.wait();
        }
        const auto result = registration.get();
        if (c.registered) {
            EXPECT_TRUE(result.ok) << result.message;
            ASSERT_EQ(fs::symlink_status(entry).type(), fs::file_type::regular);
            std::ifstream in(entry);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), item.entryText());
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.code, LoginItem::kIoError);
            EXPECT_NE(result.message.find(entry.string()), std::string::npos) << result.message;
            // Left as it stands: the user's, not the helper's.
            EXPECT_EQ(fs::symlink_status(entry).type(),
                      c.place == Place::linkToFifo ? fs::file_type::symlink : fs::file_type::fifo);
        }
    }
}

// Listening takes a thread of its own. Refused one (the user at their process limit), the helper runs as
// one alone would, as when the socket cannot be made: false with errno saying why, and no socket left
// behind that nobody answers.
TEST(SingleInstance, ListeningWithoutAThreadFailsAndLeavesNoSocket) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    SingleInstance instance(sock);
    bool listening = true;
    int error = 0;
    {
        test::RefusedThreadStarts refused(1);
        listening = instance.listen([] {}, [](const std::string&) {});
        error = errno;
    }
    EXPECT_FALSE(listening);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
    SingleInstance later(sock);
    EXPECT_FALSE(later.terminateRunning(100).has_value());
}

TEST(SingleInstance, NoRunningHelperMeansNothingToTerminate) {
    test::TempDir dir;
    SingleInstance probe((dir / "instance.sock").string());
    EXPECT_FALSE(probe.terminateRunning(100).has_value());
    EXPECT_FALSE(probe.deliverUrl("plovin-pill://toggle"));
}

TEST(SingleInstance, RunningHelperIsAskedToEndAndUrlsAreHandedOver) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The "running helper": ends normally when asked; reports URLs through its exit path.
        std::atomic<bool> ask{false};
        SingleInstance running(sock);
        running.listen([&] { ask = true; }, [&](const std::string& url) {
            if (url != "plovin-pill://toggle") _exit(3);
        });
        (void)!write(ready[1], "r", 1);
        for (int i = 0; i < 500 && !ask; ++i) usleep(10'000);
        _exit(ask ? 0 : 2);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Reap at once, as the real parent of an old helper would; a zombie still answers kill(pid, 0).
    int status = 0;
    std::thread reaper([&] { waitpid(child, &status, 0); });
    SingleInstance newcomer(sock);
    EXPECT_TRUE(newcomer.deliverUrl("plovin-pill://toggle"));
    auto result = newcomer.terminateRunning(5000);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->pid, child);
    EXPECT_TRUE(result->success);
    reaper.join();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(SingleInstance, HelperThatIgnoresTheRequestIsKilledAfterTheGracePeriod) {
    test::TempDir dir;
    const std::string sock = (dir / "instance.sock").string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstance running(sock);
        running.listen([] {}, [](const std::string&) {});
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int status = 0;
    std::thread reaper([&] { waitpid(child, &status, 0); });
    SingleInstance newcomer(sock);
    auto result = newcomer.terminateRunning(100);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->success);
    reaper.join();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    close(ready[0]);
    close(ready[1]);
}
