#pragma once
// One running helper per user session, through a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR/plovin-pill/instance.sock, or /tmp/plovin-pill-<uid>/ when that variable names no
// folder by an absolute path).
//
// That folder must be a real folder of our own user (another user can make /tmp/plovin-pill-<uid> first):
// when it is not, the helper neither listens nor takes turns there, and runs as one alone would.
//
// A new helper asks a running one to end through its normal termination (so the running session's last
// chunk is flushed), and kills it only when it has not gone after the grace period, which covers the running
// helper's whole shutdown. A process started only to deliver a "plovin-pill" URL hands the URL over instead
// and leaves the running helper alone.
//
// Whatever answers at the socket is trusted only as far as the kernel vouches for it: the process is the
// socket's peer (SO_PEERCRED, never a number it sends), it must be of our own user, and it is asked to end
// or killed only when it runs our program (an executable of our own file name, wherever it was started
// from). A process that has exited (a zombie included) is gone.
//
// The listener runs on its own thread and hands each command to the callbacks given to listen(); the
// callbacks must be cheap and thread-safe (post to the main loop).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <thread>

#include "Platform/Clock.h"
#include "Platform/UniqueFd.h"

namespace pill {

class SingleInstance {
public:
    struct Terminated {
        pid_t pid = 0;
        bool success = false;  // the running helper was asked to end (or was killed)
    };

    explicit SingleInstance(std::string socketPath = defaultSocketPath(), Clock& clock = Clock::system());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    static std::string defaultSocketPath();
    const std::string& socketPath() const { return path_; }

    // How long a running helper may take to end before it is killed: its termination finishes the session
    // (at most 2 s), drains the host link (at most 500 ms) and then takes itself down (1 s allowed).
    static constexpr int64_t kHandOverGraceMs = 2000 + 500 + 1000;

    // Asks a running helper to end; waits up to `graceMs` for it to exit, then SIGKILLs it. Nothing when no
    // helper of ours answers.
    std::optional<Terminated> terminateRunning(int64_t graceMs = kHandOverGraceMs);
    // Hands `url` to a running helper of our own user; false when none answered. What cannot go on one
    // line goes cut at the first line end and at the line's limit: the receiver reads only the scheme.
    bool deliverUrl(const std::string& url);

    // How long a starting helper waits for its turn: the one before it may take the whole hand-over to the
    // helper it found, then launches.
    static constexpr int64_t kStartUpTurnWaitMs = 10000;

    // Starting helpers take turns from the hand-over until they listen; two started together would
    // otherwise both find no helper listening (a helper listens only once it has launched) and both run.
    // The later one, once it has its turn, finds the earlier listening and asks it to end. The turn lasts
    // until the returned descriptor is closed, or the process ends. An empty one when the turns cannot be
    // kept or the wait ran out: the helper then starts as it would alone.
    UniqueFd awaitStartUpTurn(int64_t waitMs = kStartUpTurnWaitMs);

    // Binds the socket (replacing a stale one) and serves commands until destruction, which removes the
    // socket only while it is still the one bound here. False, with errno telling why, when it cannot.
    bool listen(std::function<void()> onTerminateRequested, std::function<void(const std::string&)> onUrl);

private:
    class Process;  // a process pinned while it is waited for
    struct Answer {
        std::shared_ptr<Process> peer;  // the answering process, as the kernel knows it
        std::string line;
    };
    // Sends `line` to the helper at the socket and reads its one-line answer; nothing when no process of our
    // own user running our program answers.
    std::optional<Answer> ask(const std::string& line);
    // Makes the folder that holds the socket and the turns, private; false, with errno telling why, when it
    // is not a folder of our own (ENOTDIR: not a folder, a link included; EPERM: another user's).
    bool makeFolder() const;
    void serve();

    std::string path_;
    Clock& clock_;
    int listenFd_ = -1;
    std::optional<std::pair<dev_t, ino_t>> boundSocket_;  // the file this helper's bind() made at path_
    int stopFd_ = -1;
    std::thread thread_;
    std::function<void()> onTerminate_;
    std::function<void(const std::string&)> onUrl_;
};

}  // namespace pill
