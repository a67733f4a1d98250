// The standard-input/output link as a process of its own (the probe program beside the test host):
// each way the parent can go away ends the process through its normal path, with exit code 0.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "LinkTestSupport.h"
#include "TestHostFrames.h"
#include "TestHostProcess.h"

using namespace pill::test;
using pill::testhost::Process;

namespace {

const std::string kProbe = std::string(PILL_BINARY_DIR) + "/tests/host/pill_stdio_link_probe";
const std::string kTerminated = "[MacHelper] probe: terminated normally";

void expectNormalExit(Process& probe) {
    auto status = probe.waitExit(10s);
    ASSERT_TRUE(status) << "the probe did not end: " << probe.stderrText();
    EXPECT_TRUE(WIFEXITED(*status)) << "signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    if (WIFEXITED(*status)) {
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    EXPECT_NE(probe.stderrText().find(kTerminated), std::string::npos) << probe.stderrText();
}

}  // namespace

TEST(StdioProcess, AnswersRequestsAndKeepsLogLinesOffTheFrameStream) {
    Process probe(kProbe, {});
    ASSERT_TRUE(probe.started());
    auto id = probe.connection().sendRequest("probe.echo", Json{{"x", 1}});
    auto response = probe.connection().waitForResponse(id, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["payload"], (Json{{"x", 1}}));
    probe.connection().sendEvent("anything");
    EXPECT_TRUE(probe.connection().waitForEvent("probe.seen", 5s));
    EXPECT_FALSE(probe.connection().sawBadFrame());
    // Standard error is read on a thread of its own: a line written before the answer may come in after it.
    EXPECT_TRUE(probe.waitForStderr("[MacHelper] launching with bridge=stdio\n", 5s)) << probe.stderrText();
    EXPECT_TRUE(probe.waitForStderr("[MacHelper] NativeBridge connected (stdio)\n", 5s)) << probe.stderrText();
    probe.closeStdin();
    expectNormalExit(probe);
}

TEST(StdioProcess, ClosedStdinEndsNormallyAndFailsTheWaitingRequest) {
    Process probe(kProbe, {});
    ASSERT_TRUE(probe.started());
    probe.connection().sendEvent("probe.ask");
    ASSERT_TRUE(probe.connection().waitForKind("request", 5s));
    probe.closeStdin();
    expectNormalExit(probe);
    const std::string err = probe.stderrText();
    const auto eof = err.find("[MacHelper] NativeBridge stdio EOF; parent has gone away\n");
    const auto none = err.find("[MacHelper] probe: status reply none\n");
    ASSERT_NE(eof, std::string::npos) << err;
    ASSERT_NE(none, std::string::npos) << err;
    EXPECT_LT(eof, none);
    EXPECT_LT(none, err.find(kTerminated));
}

TEST(StdioProcess, ClosedStdoutReaderEndsNormallyNotBySigpipe) {
    Process probe(kProbe, {});
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForStderr("connected (stdio)", 5s));
    probe.closeStdoutReader();
    probe.connection().sendRequest("probe.echo", Json{{"x", 1}});  // its reply cannot be written
    expectNormalExit(probe);
    EXPECT_NE(probe.stderrText().find("[MacHelper] NativeBridge stdio send error: Broken pipe\n"), std::string::npos);
}

TEST(StdioProcess, StdinFromDevNullEndsNormally) {
    Process probe(kProbe, {}, Process::Options{.stdinFromDevNull = true});
    ASSERT_TRUE(probe.started());
    expectNormalExit(probe);
    EXPECT_NE(probe.stderrText().find("[MacHelper] NativeBridge stdio EOF; parent has gone away\n"),
              std::string::npos);
}

TEST(StdioProcess, InvalidLengthEndsNormallyWithItsLineOnStandardError) {
    Process probe(kProbe, {});
    ASSERT_TRUE(probe.started());
    probe.connection().sendRaw(pill::testhost::rawFrame(0, ""));
    expectNormalExit(probe);
    // Standard output was pointed at standard error, so the line never reaches the frame stream.
    EXPECT_NE(probe.stderrText().find("[MacHelper] NativeBridge invalid frame length: 0\n"), std::string::npos);
    EXPECT_FALSE(probe.connection().sawBadFrame());
}

TEST(StdioProcess, ClosedStdinEndsNormallyWhileItsOutputIsLeftUnread) {
    Process probe(kProbe, {});
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitForStderr("connected (stdio)", 5s));
    // A host that stops reading and quits: the answers, far more than a pipe holds, are still being
    // written when the input ends behind the requests.
    probe.connection().stopReading();
    for (int i = 0; i < 8; ++i) probe.connection().sendRequest("probe.echo", Json{{"x", std::string(32 * 1024, 'x')}});
    probe.closeStdin();
    expectNormalExit(probe);
    EXPECT_NE(probe.stderrText().find("[MacHelper] NativeBridge stdio EOF; parent has gone away\n"),
              std::string::npos);
}
