// Qt's messages in the helper's log: each a line of standard error in Qt's own words, which never waits on
// a reader that has stopped reading; a fatal one is left to Qt's own handler, which ends the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QLoggingCategory>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Overlay/ToolkitMessages.h"
#include "Platform/LogLineWrite.h"
#include "Platform/UniqueFd.h"
#include "support/Pipes.h"

using namespace pill;
using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(testCategory, "pill.test")

// Standard error goes to a pipe of two pages, whose reading end is the test's and never blocks, for as long
// as this lives. The writing end keeps the default flags, as the helper's standard error does. (A pipe
// reports room while one of its pages is free: one of a single page would take only the note of dropped
// lines after a drain, and the line after it only at the next read.)
class StderrPipe {
public:
    StderrPipe() {
        test::Pipe pipe = test::makePipe();
        if (!pipe.writer) return;
        const int capacity = ::fcntl(pipe.writer.get(), F_SETPIPE_SZ, 2 * 4096);
        saved_ = UniqueFd(::dup(STDERR_FILENO));
        if (capacity <= 0 || !saved_ || ::dup2(pipe.writer.get(), STDERR_FILENO) != STDERR_FILENO) return;
        reader_ = std::move(pipe.reader);
    }
    ~StderrPipe() {
        if (saved_) ::dup2(saved_.get(), STDERR_FILENO);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    explicit operator bool() const { return static_cast<bool>(reader_); }
    int reader() const { return reader_.get(); }

    // Fills the pipe to the last byte, as a host that stopped reading leaves it.
    bool fill() {
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        const bool full = test::fillToTheLastByte(STDERR_FILENO);
        ::fcntl(STDERR_FILENO, F_SETFL, flags);
        return full;
    }

    // What the pipe holds now.
    std::string drain() { return test::readAvailable(reader_.get()); }

private:
    UniqueFd reader_;
    UniqueFd saved_;
};

// Qt's own handler, and what reached it.
QtMessageHandler qtOwnHandler = nullptr;
struct Handed {
    int calls = 0;
    QtMsgType type = QtDebugMsg;
    std::string category;
    std::string message;
};
Handed handed;

void recordingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    ++handed.calls;
    handed.type = type;
    handed.category = context.category ? context.category : "";
    handed.message = message.toStdString();
}

void helpersHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    logToolkitMessage(qtOwnHandler, type, context, message);
}

// Installs the helper's handler, with Qt's own behind it, while this lives.
struct HelpersHandler {
    HelpersHandler() {
        qtOwnHandler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(helpersHandler);
    }
    ~HelpersHandler() { qInstallMessageHandler(nullptr); }
};

}  // namespace

// A host that never reads the helper's standard error, whose pipe is full: a warning of Qt's on the main
// thread (the one before Qt's X11 platform would end the process, say) is dropped after a few milliseconds
// rather than hold the thread, and counted with the helper's other dropped lines once the pipe takes lines
// again.
TEST(ToolkitMessages, AWarningWithStandardErrorFullReturnsAtOnceAndIsCountedAsDropped) {
    StderrPipe pipe;
    ASSERT_TRUE(pipe);
    HelpersHandler installed;
    ASSERT_TRUE(pipe.fill());

    std::atomic<bool> returned{false};
    std::atomic<bool> stalled{false};
    // Should the warning wait on the pipe, it is read from after a while, so that the test ends.
    std::thread rescue([&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        while (!returned) {
            stalled = true;
            pipe.drain();
            std::this_thread::sleep_for(10ms);
        }
    });
    qCWarning(testCategory, "The X11 connection broke (error %d). Did the X11 server die?", 1);
    returned = true;
    rescue.join();
    ASSERT_FALSE(stalled) << "Qt's warning waited on a reader that does not read";

    const std::string filler = pipe.drain();
    EXPECT_EQ(filler.find_first_not_of('f'), std::string::npos) << filler.substr(filler.find_first_not_of('f'));
    qCWarning(testCategory, "after");
    EXPECT_EQ(pipe.drain(), "[MacHelper] log: 1 lines dropped while the output was full\npill.test: after\n");
}

// Every message short of a fatal one is a line of its own on standard error, in the words Qt's handler
// would use, and Qt's handler is not called; a fatal one goes to Qt's handler alone, which writes it
// whatever it takes before Qt ends the process.
TEST(ToolkitMessages, MessagesAreLinesInQtsWordsAndAFatalOneIsLeftToQt) {
    const struct {
        QtMsgType type;
        bool toQt;
    } cases[] = {
        {QtDebugMsg, false}, {QtInfoMsg, false}, {QtWarningMsg, false}, {QtCriticalMsg, false}, {QtFatalMsg, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        StderrPipe pipe;
        ASSERT_TRUE(pipe);
        handed = {};
        const QMessageLogContext context("ToolkitMessagesTest.cpp", 1, "test", "pill.test");
        logToolkitMessage(recordingHandler, c.type, context, QStringLiteral("a message, ünïcode"));
        const std::string written = pipe.drain();
        if (c.toQt) {
            EXPECT_EQ(written, "");
            EXPECT_EQ(handed.calls, 1);
            EXPECT_EQ(handed.type, c.type);
            EXPECT_EQ(handed.category, "pill.test");
            EXPECT_EQ(handed.message, "a message, ünïcode");
        } else {
            EXPECT_EQ(written, "pill.test: a message, ünïcode\n");
            EXPECT_EQ(handed.calls, 0);
        }
    }
}
