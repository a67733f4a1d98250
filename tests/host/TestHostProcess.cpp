/*
 * Spawns a child with pipes on its standard streams, gives the stdin and stdout ends to a
 * Connection and collects stderr on a separate thread. The constructor starts everything;
 * waitExit() reaps the child once and keeps the status, which kill() and the destructor then go
 * by. mutex_ guards the stderr text and its end flag but not status_, so waitExit() and kill()
 * belong on one thread.
 */
#include "TestHostProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pill::testhost {

Process::Process(const std::string& binary, const std::vector<std::string>& arguments, Options options) {
    int in[2] = {-1, -1}, out[2], err[2];
    if ((!options.stdinFromDevNull && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    if (options.stderrUnread) ::fcntl(err[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFromDevNull) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    // dup2 leaves close-on-exec off on the copies, so the child keeps 0, 1 and 2 while the
    // O_CLOEXEC originals vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with default signal dispositions whatever the test process ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    pid_ = pid;

    // Our copies of the child's ends have to go: with out[1] or err[1] still open here, reads
    // would not see the end of the stream even after the child had ended.
    if (in[0] >= 0) ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    connection_ = std::make_unique<Connection>(out[0], in[1]);
    stderrFd_ = err[0];
    if (options.stderrUnread) {
        stderrClosed_ = true;  // nothing to wait for at the child's exit
        return;
    }
    stderrReader_ = std::thread([this] {
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(stderrFd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> g(mutex_);
            stderr_.append(buffer, static_cast<size_t>(n));
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> g(mutex_);
        stderrClosed_ = true;
        cv_.notify_all();
    });
}

Process::~Process() {
    // The child is ended before the join, since the stderr reader stops when the pipe's write end
    // closes. The descriptor is closed last, once nothing reads from it.
    if (pid_ > 0 && !waitExit(std::chrono::milliseconds(0))) {
        kill(SIGKILL);
        waitExit(std::chrono::seconds(10));
    }
    if (connection_) connection_->close();
    if (stderrReader_.joinable()) stderrReader_.join();
    if (stderrFd_ >= 0) ::close(stderrFd_);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
    // A reaped child cannot be waited for again, so the first status is kept. It is the raw wait
    // status: exit code 3 appears as 3 << 8, or 768.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            // Everything the child wrote before it ended is read before its status is reported (bounded,
            // in case something it started still holds the pipe).
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stderrClosed_; });
            return status_;
        }
        // Checked after the poll, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string Process::stderrText() const {
    std::lock_guard<std::mutex> g(mutex_);
    return stderr_;
}

bool Process::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Searches all the text so far, so a line logged before the call counts as well.
    return cv_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

void Process::kill(int signal) {
    // Once the child is reaped the system may give its pid to another process, so nothing is sent
    // then.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

}  // namespace pill::testhost
