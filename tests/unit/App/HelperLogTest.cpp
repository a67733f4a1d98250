// Where the log lines go: a reader that has stopped reading costs a logging thread a few milliseconds at
// most, and every other descriptor gets each line whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/LogLineWrite.h"
#include "Platform/UniqueFd.h"
#include "Services/HelperLog.h"
#include "support/Pipes.h"

using namespace pill;
using pill::test::makePipe;
using pill::test::Pipe;
using pill::test::readAvailable;
using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

// Reads `fd` until it has given `size` bytes or a few seconds have passed.
std::string readBytes(int fd, size_t size) {
    std::string out;
    for (int i = 0; i < 500 && out.size() < size; ++i) {
        out += readAvailable(fd);
        if (out.size() < size) std::this_thread::sleep_for(10ms);
    }
    return out;
}

}  // namespace

// A host that never reads the helper's standard error: the line that finds the pipe full waits a few
// milliseconds for room, the lines after it do not wait at all, and once the reader drains the pipe the
// next line comes after one that says how many were lost. A line that the pipe took only in part is
// ended there, so that what follows starts a line of its own.
TEST(HelperLog, ALineToAPipeNobodyReadsWaitsAFewMillisecondsAndLaterOnesNotAtAll) {
    struct Case {
        const char* what;
        bool fullBefore;    // the pipe is full before the first line, or fills partway through it
        size_t lineBytes;
    };
    const Case cases[] = {
        {"full before the line", true, 20},
        {"full partway through the line", false, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe pipe = makePipe();
        ASSERT_TRUE(pipe.writer);
        // Two pages: a pipe reports room while one of its pages is free, so a pipe of one page would take
        // only the note after the drain, and the line after it only at the next read.
        const int capacity = ::fcntl(pipe.writer.get(), F_SETPIPE_SZ, 2 * 4096);
        ASSERT_GT(capacity, 0);
        const std::string filler(c.fullBefore ? static_cast<size_t>(capacity) : 0, 'f');
        if (!filler.empty()) {
            ASSERT_EQ(::write(pipe.writer.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        }
        const std::string message(c.lineBytes, 'a');
        const std::string line = "[MacHelper] " + message + "\n";
        ASSERT_TRUE(c.fullBefore || line.size() > static_cast<size_t>(capacity));

        constexpr int kLater = 1000;
        auto timed = std::async(std::launch::async, [&] {
            const auto start = std::chrono::steady_clock::now();
            HelperLog::writeLine(pipe.writer.get(), "[MacHelper] ", message);
            const auto firstDone = std::chrono::steady_clock::now();
            for (int i = 0; i < kLater; ++i) {
                HelperLog::writeLine(pipe.writer.get(), "[MacHelper] ", "later " + std::to_string(i));
            }
            return std::pair<Ms, Ms>(firstDone - start, std::chrono::steady_clock::now() - firstDone);
        });
        const bool returned = timed.wait_for(10s) == std::future_status::ready;
        if (!returned) {
            // Read until the writes are done, so that the test can end.
            while (timed.wait_for(10ms) != std::future_status::ready) readAvailable(pipe.reader.get());
        }
        ASSERT_TRUE(returned) << "a log line waited on a reader that does not read";
        const auto [firstTook, laterTook] = timed.get();
        // The first line gives a reader that is only slow a few milliseconds; the later ones give one that
        // has stopped nothing. The upper bounds leave room for a machine busy with other work: what they tell
        // apart is a wait without end, or one of a few milliseconds for each of the later lines.
        EXPECT_GE(firstTook, Ms(kLogLineWaitMs - 1));
        EXPECT_LT(firstTook, Ms(1000));
        EXPECT_LT(laterTook, Ms(kLater * kLogLineWaitMs / 2.0)) << "the later lines each waited";

        std::string got = readAvailable(pipe.reader.get());
        HelperLog::writeLine(pipe.writer.get(), "[MacHelper] ", "after");
        got += readAvailable(pipe.reader.get());
        const std::string kept = c.fullBefore ? filler : line.substr(0, static_cast<size_t>(capacity)) + "\n";
        EXPECT_EQ(got, kept + "[MacHelper] log: " + std::to_string(1 + kLater) +
                           " lines dropped while the output was full\n[MacHelper] after\n");
        // Taken again, the descriptor gets the next line with no note.
        HelperLog::writeLine(pipe.writer.get(), "[MacHelper] ", "again");
        EXPECT_EQ(readAvailable(pipe.reader.get()), "[MacHelper] again\n");
    }
}

// Descriptors that take what is written (a file, a terminal, a pipe that is read) get every line whole and
// in order, lines longer than a pipe takes in one piece included, with no note of lost lines.
TEST(HelperLog, FilesTerminalsAndReadPipesGetEveryLineWhole) {
    const std::string longMessage(6000, 'L');
    const std::string expected = "[MacHelper] first\n[MacHelper] " + longMessage + "\n[MacHelper] last\n";
    enum class Kind { file, terminal, pipe };
    for (Kind kind : {Kind::file, Kind::terminal, Kind::pipe}) {
        SCOPED_TRACE(static_cast<int>(kind));
        UniqueFd writer, reader;
        switch (kind) {
            case Kind::file:
                writer = UniqueFd(::memfd_create("log", MFD_CLOEXEC));
                break;
            case Kind::terminal: {
                reader = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(reader);
                ASSERT_EQ(::grantpt(reader.get()), 0);
                ASSERT_EQ(::unlockpt(reader.get()), 0);
                writer = UniqueFd(::open(::ptsname(reader.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
                ASSERT_TRUE(writer);
                // As written: no line-end translation.
                termios mode{};
                ASSERT_EQ(::tcgetattr(writer.get(), &mode), 0);
                ::cfmakeraw(&mode);
                ASSERT_EQ(::tcsetattr(writer.get(), TCSANOW, &mode), 0);
                ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
                break;
            }
            case Kind::pipe: {
                Pipe pipe = makePipe();
                reader = std::move(pipe.reader);
                writer = std::move(pipe.writer);
                break;
            }
        }
        ASSERT_TRUE(writer);
        // Read as a terminal is, while the lines are written.
        std::future<std::string> read;
        if (reader) read = std::async(std::launch::async, [&] { return readBytes(reader.get(), expected.size()); });
        HelperLog::writeLine(writer.get(), "[MacHelper] ", "first");
        HelperLog::writeLine(writer.get(), "[MacHelper] ", longMessage);
        HelperLog::writeLine(writer.get(), "[MacHelper] ", "last");
        std::string got;
        if (kind == Kind::file) {
            got.resize(expected.size() + 4096);
            const ssize_t n = ::pread(writer.get(), got.data(), got.size(), 0);
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            got = read.get();
        }
        EXPECT_EQ(got, expected);
    }
}

// Several threads logging at once, with lines longer than a pipe takes in one piece: every line arrives
// whole, never with another thread's piece inside it.
TEST(HelperLog, LongLinesFromSeveralThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 30;
    constexpr size_t kBytes = 6000;
    Pipe pipe = makePipe();
    ASSERT_TRUE(pipe.writer);
    // Room for every line, so that none waits on the reader: each takes two pages of the pipe, one for a
    // piece of PIPE_BUF bytes and one for the rest.
    ASSERT_GE(::fcntl(pipe.writer.get(), F_SETPIPE_SZ, 1 << 20), kThreads * kLines * 2 * 4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pipe, t] {
            const std::string message(kBytes, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) HelperLog::writeLine(pipe.writer.get(), "[MacHelper] ", message);
        });
    }
    for (auto& thread : threads) thread.join();

    std::map<char, int> whole;
    std::istringstream lines(readAvailable(pipe.reader.get()));
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.size(), 12 + kBytes) << line.substr(0, 80);
        ASSERT_EQ(line.rfind("[MacHelper] ", 0), 0u);
        const char letter = line[12];
        ASSERT_EQ(line.find_first_not_of(letter, 12), std::string::npos) << "lines interleaved";
        ++whole[letter];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(whole[static_cast<char>('a' + t)], kLines);
}
