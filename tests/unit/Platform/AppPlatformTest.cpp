#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Platform/LoginItem.h"
#include "Platform/MainLoop.h"
#include "Platform/SingleInstance.h"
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
    EXPECT_NE(item.entryText().find("Exec=\"/a/\\$b\\\"c\\`d\\\\e\"\n"), std::string::npos);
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
