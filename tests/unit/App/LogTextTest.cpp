// Values that reach the log are cut past a few kilobytes; a line is never megabytes long.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <string>
#include <unistd.h>

#include "Services/HelperLog.h"
#include "Services/LogText.h"

using namespace pill;

TEST(LogText, ALongLoggedValueIsCutWithAMarker) {
    EXPECT_EQ(logValue("short"), "short");
    const std::string exact(kLogValueLimit, 'x');
    EXPECT_EQ(logValue(exact), exact);

    const std::string huge(3 * 1024 * 1024, 'n');
    const std::string cut = logValue(huge);
    EXPECT_EQ(cut, std::string(kLogValueLimit, 'n') + "...[cut, 3145728 bytes]");
}

TEST(LogText, ACutNeverSplitsACharacter) {
    // "é" is two bytes: with an odd limit the cut falls inside one and steps back before it.
    std::string accents;
    for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";
    const std::string cut = logValue(accents, 5);
    EXPECT_EQ(cut, "\xc3\xa9\xc3\xa9...[cut, 20 bytes]");
}

TEST(LogText, AHugeLogLineIsWrittenCutInOneLine) {
    // A file, not a pipe: an uncut megabyte line must not block the test.
    const int fd = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    HelperLog::writeLine(fd, "[MacHelper] ", "audio: could not select mic " + std::string(1 << 20, 'L'));
    std::string got(1 << 21, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_LT(got.size(), HelperLog::kLogLineLimit + 100);
    EXPECT_EQ(got.rfind("[MacHelper] audio: could not select mic LLL", 0), 0u);
    EXPECT_NE(got.find("...[cut, "), std::string::npos);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got.find('\n'), got.size() - 1);
    ::close(fd);
}

// Another application's name in a line (who uses the microphone) is its own to choose: a line break in it
// must not start a line the host would take for the helper's.
TEST(LogText, ControlCharactersInALoggedValueAreWrittenAsEscapes) {
    const int fd = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    HelperLog::writeLine(fd, "[MacHelper] ", "mic users: Call\n[MacHelper] forged\r\t\x01\x7f caf\xc3\xa9");
    std::string got(4096, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, "[MacHelper] mic users: Call\\n[MacHelper] forged\\r\\t\\x01\\x7f caf\xc3\xa9\n");
    ::close(fd);
}
