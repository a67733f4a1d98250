/*
 * Checks a key-value store that keeps its JSON values in one file, shared by several store objects
 * and threads. Most tests write through one store and read through a second one on the same path,
 * which proves that the value went through the file and not just through memory. The others put a
 * damaged, oversized or special file in the store's place and expect it to be moved aside under a
 * new name, with the store still usable. Folder listings after the writes show that no temporary
 * files stay behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/JsonFileUserDefaults.h"
#include "support/TempDir.h"

using namespace pill;
using nlohmann::json;
namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Returns an empty string when the file is missing or can't be opened, so callers that must tell
// that from an empty file check the folder as well.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sorted because directory order is unspecified. The live file's name is a prefix of the names
// given to files moved aside, so it comes first and tests can rely on index 0.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Yields 0 if stat fails, since the struct starts zeroed.
ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// Members are initialised in this order, each path built from the one before. The folder itself is
// not created, so tests that place a file by hand must create it first.
class JsonFileUserDefaultsTest : public testing::Test {
protected:
    test::TempDir dir;
    fs::path folder = dir.path() / "config" / "plovin-pill";
    fs::path file = folder / "user-defaults.json";
};

}  // namespace

TEST_F(JsonFileUserDefaultsTest, StandardPathIsUnderTheConfigFolder) {
    EXPECT_EQ(JsonFileUserDefaults::standardPath("/home/u/.config"),
              fs::path("/home/u/.config/plovin-pill/user-defaults.json"));
}

TEST_F(JsonFileUserDefaultsTest, ValuesKeepTheirTypesAcrossInstances) {
    // Covers the ends of the integer ranges, the smallest positive double and a double with no
    // fraction. The plain integer is negative for a reason: nlohmann parses a non-negative number
    // as unsigned, so a positive int would come back with another type.
    const std::vector<std::pair<std::string, json>> values = {
        {"bool.true", true},
        {"bool.false", false},
        {"int", -42},
        {"int64.min", std::numeric_limits<int64_t>::min()},
        {"uint64.max", std::numeric_limits<uint64_t>::max()},
        {"double", 0.1},
        {"double.integral", 120.0},
        {"double.tiny", 5e-324},
        {"string", "Grüße \"quoted\" \\ \n tab\t"},
        {"string.empty", ""},
        {"array", json::array({"a", 1, false, json::array({2.5})})},
        {"dictionary", json{{"left", 1.5}, {"nested", json{{"k", "v"}}}, {"empty", json::object()}}},
        {"null", nullptr},
    };
    {
        JsonFileUserDefaults store(file);
        EXPECT_EQ(store.value("missing"), std::nullopt);
        for (const auto& [key, value] : values) store.set(key, value);
        store.set("removed", 1);
        store.remove("removed");
        store.remove("never-there");
    }
    // The first store is gone by now, so everything read here comes from the file.
    JsonFileUserDefaults reopened(file);
    for (const auto& [key, value] : values) {
        SCOPED_TRACE(key);
        auto read = reopened.value(key);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, value);
        // Equality alone is too weak, because nlohmann compares numbers across types: 120 equals
        // 120.0.
        EXPECT_EQ(read->type(), value.type());
    }
    EXPECT_EQ(reopened.value("removed"), std::nullopt);
    EXPECT_TRUE(json::parse(readText(file)).is_object());
}

// JSON has no NaN, so it is saved as null, and the invalid byte 0xFF becomes U+FFFD, whose UTF-8
// form is EF BF BD. The string literals are split because a hex escape would otherwise take in the
// following b as another digit.
TEST_F(JsonFileUserDefaultsTest, NonFiniteNumbersAndInvalidTextStillSave) {
    JsonFileUserDefaults store(file);
    store.set("nan", std::numeric_limits<double>::quiet_NaN());
    store.set("bad-utf8", std::string("a\xff" "b"));
    JsonFileUserDefaults reopened(file);
    EXPECT_EQ(reopened.value("nan"), json(nullptr));
    EXPECT_EQ(reopened.value("bad-utf8"), json("a\xef\xbf\xbd" "b"));
}

TEST_F(JsonFileUserDefaultsTest, SecondInstanceSeesWritesOfTheFirst) {
    JsonFileUserDefaults first(file);
    JsonFileUserDefaults second(file);
    first.set("k", "one");
    // The second store was created before this write, so it has to notice the change in the file
    // instead of trusting what it loaded earlier.
    EXPECT_EQ(second.value("k"), json("one"));
    second.set("other", 2);  // must not drop "k"
    first.set("k", "two");
    EXPECT_EQ(second.value("k"), json("two"));
    EXPECT_EQ(first.value("other"), json(2));
    second.remove("k");
    EXPECT_EQ(first.value("k"), std::nullopt);

    // A file deleted from outside reads as empty.
    fs::remove(file);
    EXPECT_EQ(first.value("other"), std::nullopt);
}

TEST_F(JsonFileUserDefaultsTest, WritesReplaceTheFileAtomically) {
    JsonFileUserDefaults store(file);
    store.set("a", 1);
    // Old and new file exist side by side until the rename, so their inode numbers must differ.
    // Rewriting in place would keep the number.
    const ino_t before = inodeOf(file);
    store.set("a", 2);
    EXPECT_NE(inodeOf(file), before);  // a new file renamed into place, not rewritten in place
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"user-defaults.json"});

    // A reader of the file never sees a partial document while writes go on.
    store.set("big", "first");
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            std::string text = readText(file);
            // With exceptions turned off, a failed parse gives a discarded value that is not an
            // object, so a partial document counts as a bad read. The key was stored before the
            // thread started, so its absence counts as bad too.
            json parsed = json::parse(text, nullptr, false);
            if (!parsed.is_object() || !parsed.contains("big")) ++badReads;
            ++reads;
        }
    });
    // Values of about 20 KB, each one byte longer than the last, give the reader time to catch a
    // write in progress.
    for (int i = 0; i < 40; ++i) store.set("big", std::string(20000 + i, 'x'));
    done = true;
    reader.join();
    EXPECT_EQ(badReads.load(), 0) << "of " << reads.load();
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"user-defaults.json"});
}

TEST_F(JsonFileUserDefaultsTest, FailedWriteKeepsTheOldFile) {
    JsonFileUserDefaults store(file);
    store.set("kept", "yes");
    const std::string before = readText(file);

    // A file-size limit makes the write of the temporary file fail half way (EFBIG).
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, which lets the process raise it again afterwards. SIGXFSZ is
    // ignored meanwhile, because its default action would end the test run instead of letting the
    // write return an error.
    small.rlim_cur = 4096;
    CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    store.set("huge", std::string(100000, 'y'));
    // Restored before any check, so that a failing check can't leave later tests with the small
    // limit.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    const std::string log = GetCapturedStderr();

    EXPECT_NE(log.find("[MacHelper] user defaults: could not save " + file.string() + ": File too large"),
              std::string::npos)
        << log;
    EXPECT_EQ(readText(file), before);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"user-defaults.json"});  // temporary file removed
    EXPECT_EQ(store.value("huge"), json(std::string(100000, 'y')));            // kept in memory
    EXPECT_EQ(JsonFileUserDefaults(file).value("kept"), json("yes"));
}

// Content that is not a JSON object counts as bad, even when it is valid JSON such as an array or
// a string. An empty file is bad as well, unlike a missing one, which simply reads as empty.
TEST_F(JsonFileUserDefaultsTest, BadFilesAreMovedAsideNotOverwritten) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"garbage", "{\"a\": 1,,, not json"},
        {"truncated", "{\"a\": \"unterminated"},
        {"array", "[1, 2, 3]"},
        {"plain string", "\"text\""},
        {"empty", ""},
        {"binary", std::string("\0\xff\xfe", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty folder, so the one name found later belongs to this case.
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeText(file, c.content);

        // The capture spans both the constructor and the first read, so the test does not depend
        // on which of them moves the file.
        CaptureStderr();
        JsonFileUserDefaults store(file);
        EXPECT_EQ(store.value("a"), std::nullopt);
        const std::string log = GetCapturedStderr();

        auto names = namesIn(folder);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with("user-defaults.json.corrupt-")) << names[0];
        EXPECT_EQ(readText(folder / names[0]), c.content);
        // Comparing the whole log also proves that the message appears once, although the store
        // was both opened and read.
        EXPECT_EQ(log, "[MacHelper] user defaults: unreadable file " + file.string() + " moved aside to " +
                           (folder / names[0]).string() + "\n");

        // The next write creates a new file at the original path and leaves the one moved aside
        // untouched.
        store.set("fresh", true);
        EXPECT_EQ(JsonFileUserDefaults(file).value("fresh"), json(true));
        EXPECT_EQ(readText(folder / names[0]), c.content);
    }
}

// Files that parse, or would, but cannot be taken in safely: one nested so deep that copying or saving it
// runs out of stack, one too large to read into memory, and a FIFO, whose open waits for a writer forever.
// Each is moved aside like any bad file and the store works on. The store runs in a child process, so that
// a crash fails the case instead of the whole run, and an alarm ends a hang.
TEST_F(JsonFileUserDefaultsTest, FilesUnsafeToReadAreMovedAside) {
    // The fast style forks right at the statement, so the child works on the file placed by the
    // parent, and the parent can inspect the folder afterwards. The threadsafe style would run the
    // test again from its start in a new process.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        std::function<void()> place;
        // Each check looks at as little as it can: the large file by its size, the FIFO by its
        // type, since opening a FIFO would block here just as it would in the store.
        std::function<void(const fs::path&)> checkMoved;
    };
    const size_t depth = 100'000;
    const std::string deep = "{\"junk\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    // The 16777216 letters plus 8 bytes of JSON around them put the file 8 bytes over 16 MiB.
    const std::string large = "{\"a\":\"" + std::string(size_t{16} << 20, 'x') + "\"}";
    const std::vector<Case> cases = {
        {"nested 100000 levels deep", [&] { writeText(file, deep); },
         [&](const fs::path& moved) { EXPECT_EQ(readText(moved), deep); }},
        {"larger than 16 MiB", [&] { writeText(file, large); },
         [&](const fs::path& moved) { EXPECT_EQ(fs::file_size(moved), large.size()); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         [&](const fs::path& moved) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(moved))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.place();
        // The child reports through its exit code, because failures recorded in a forked process
        // don't reach the parent. A hang ends in SIGALRM, which is not an exit with code 0, and
        // the pattern is matched against the child's stderr.
        EXPECT_EXIT(
            {
                ::alarm(10);
                JsonFileUserDefaults store(file);
                const bool empty = !store.value("a").has_value();
                store.set("fresh", true);
                std::_Exit(empty && store.value("fresh") == json(true) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "unreadable file .* moved aside to ");

        auto names = namesIn(folder);
        // One entry is the file moved aside, the other the new file that the child wrote with its
        // "fresh" value.
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "user-defaults.json");
        ASSERT_TRUE(names[1].starts_with("user-defaults.json.corrupt-")) << names[1];
        c.checkMoved(folder / names[1]);
        EXPECT_EQ(JsonFileUserDefaults(file).value("fresh"), json(true));
    }
}

TEST_F(JsonFileUserDefaultsTest, SixtyFourLevelsOfNestingAreReadAndSixtyFiveAreNot) {
    // The object itself is the first level.
    auto nested = [](size_t levels) {
        // Brackets add levels - 1 arrays inside the object: 64 gives 63 arrays. It needs at least
        // 2 levels, since 1 would leave the key without a value.
        return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    fs::create_directories(folder);
    writeText(file, nested(64));
    JsonFileUserDefaults store(file);
    EXPECT_EQ(store.value("a"), json::parse(nested(64))["a"]);
    // Saving shows that a document at the limit can be written back too, and the listing shows
    // that it was not moved aside.
    store.set("b", 1);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"user-defaults.json"});

    // Replaces the file behind the open store, so the limit is tested on a reload as well as on
    // the first load.
    writeText(file, nested(65));
    CaptureStderr();
    EXPECT_EQ(store.value("a"), std::nullopt);
    GetCapturedStderr();
    auto names = namesIn(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("user-defaults.json.corrupt-")) << names[0];
}

TEST_F(JsonFileUserDefaultsTest, ABadFileWrittenLaterIsMovedAsideToo) {
    JsonFileUserDefaults store(file);
    store.set("a", 1);
    CaptureStderr();
    writeText(file, "oops");
    EXPECT_EQ(store.value("a"), std::nullopt);
    writeText(file, "oops again");  // a second one in the same second gets its own name
    // This write meets the second bad file, moves it aside and then saves into a new file.
    store.set("b", 2);
    GetCapturedStderr();
    auto names = namesIn(folder);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "user-defaults.json");
    EXPECT_TRUE(names[1].starts_with("user-defaults.json.corrupt-"));
    EXPECT_TRUE(names[2].starts_with("user-defaults.json.corrupt-"));
    std::vector<std::string> contents{readText(folder / names[1]), readText(folder / names[2])};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"oops", "oops again"}));
    EXPECT_EQ(JsonFileUserDefaults(file).value("b"), json(2));
    // The earlier value was lost when the file was overwritten from outside; the store does not
    // bring it back from memory.
    EXPECT_EQ(JsonFileUserDefaults(file).value("a"), std::nullopt);
}

TEST_F(JsonFileUserDefaultsTest, ADirectoryInThePlaceOfTheFileIsMovedAside) {
    // The folder has content, and a regular file can't be renamed over a directory, so the write
    // succeeds only once the directory is out of the way.
    fs::create_directories(file / "inside");
    CaptureStderr();
    JsonFileUserDefaults store(file);
    store.set("k", "v");
    GetCapturedStderr();
    EXPECT_EQ(JsonFileUserDefaults(file).value("k"), json("v"));
    EXPECT_EQ(namesIn(folder).size(), 2u);
}

TEST_F(JsonFileUserDefaultsTest, ConcurrentWritersLoseNothing) {
    // Several threads on one store, and two more stores on the same file, all writing at once.
    JsonFileUserDefaults shared(file);
    JsonFileUserDefaults other1(file);
    JsonFileUserDefaults other2(file);
    // Threads 0 to 3 share one store and compete inside it; the other four use two more stores and
    // compete through the file.
    UserDefaults* stores[] = {&shared, &shared, &shared, &shared, &other1, &other1, &other2, &other2};
    constexpr int kPerThread = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string key = "t" + std::to_string(t) + ".k" + std::to_string(i);
                stores[t]->set(key, i);
                // Each thread writes keys of its own, so the value must read back as written
                // whatever the others do. A save based on a stale copy would drop keys and show up
                // here or in the final check.
                if (stores[t]->value(key) != json(i)) ADD_FAILURE() << key;
                stores[t]->set("counter." + std::to_string(t), i);
            }
        });
    }
    for (auto& th : threads) th.join();

    JsonFileUserDefaults check(file);
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            std::string key = "t" + std::to_string(t) + ".k" + std::to_string(i);
            EXPECT_EQ(check.value(key), json(i)) << key;
        }
        // The counter is overwritten 15 times by one thread, so the last value, 14, must survive.
        EXPECT_EQ(check.value("counter." + std::to_string(t)), json(kPerThread - 1));
    }
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"user-defaults.json"});
}

TEST_F(JsonFileUserDefaultsTest, CreatesItsFolderOnFirstWrite) {
    JsonFileUserDefaults store(file);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(store.value("x"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder));  // reading creates nothing
    store.set("x", 1);
    EXPECT_TRUE(fs::is_regular_file(file));
}
