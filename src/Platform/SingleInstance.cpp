#include "Platform/SingleInstance.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/FileLock.h"
#include "Platform/ProcessExecutables.h"
#include "Platform/ThreadStart.h"

namespace pill {

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxLine = 4096;
// The longest URL handed over: its line ("url ", the URL, the line end) stays within kMaxLine.
constexpr size_t kMaxUrl = kMaxLine - 8;
constexpr int kExitPollMs = 20;
// How long the listener pauses when it has no descriptor or memory to take a client with.
constexpr int kOutOfResourcesPauseMs = 100;

// A process of ours (the kernel lets us see where its executable is) running this program: an executable
// of the same file name, wherever it lies. The same program runs from more than one place (another
// installed version, an AppImage mounted at a new folder at each launch, a build beside an installed copy),
// and the newest copy must end the others wherever they run from. A process that has exited has no
// executable any more.
// The kernel marks an executable that has since been replaced (an update, a rebuild) with " (deleted)", and
// processExecutable() drops the mark: the helper started from it still runs our program.
bool runsOurProgram(pid_t pid) {
    const std::string ours = fs::path(processExecutable(::getpid())).filename().string();
    const std::string theirs = fs::path(processExecutable(pid)).filename().string();
    return !ours.empty() && ours == theirs;
}

}  // namespace

// One process, pinned by a pid descriptor where the kernel has them, so that a pid reused after it ended is
// never taken for it. Exited means exited: a zombie, whose parent has not collected it yet, is gone.
class SingleInstance::Process {
public:
    // Through syscall(): the C library's own declarations of the pid-descriptor calls are not C++-ready.
    explicit Process(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    pid_t pid() const { return pid_; }

    // Waits up to `waitMs` for the process to exit; true once it has.
    bool hasExited(int waitMs) const {
        if (fd_) {
            pollfd p{fd_.get(), POLLIN, 0};
            return ::poll(&p, 1, waitMs) > 0;
        }
        if (exitedByProc()) return true;
        ::usleep(static_cast<useconds_t>(waitMs) * 1000);
        return exitedByProc();
    }

    bool kill() const {
        return fd_ ? ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) == 0 : ::kill(pid_, SIGKILL) == 0;
    }

private:
    // Without pid descriptors: the process's state in /proc ("Z" zombie, "X" dead), or no entry at all.
    bool exitedByProc() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) return true;
        const char state = text[close + 2];
        return state == 'Z' || state == 'X';
    }

    pid_t pid_;
    UniqueFd fd_;
};

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads one line (without its end) with a bounded wait; nothing on time-out, EOF or an overlong line.
std::optional<std::string> readLine(int fd, int timeoutMs) {
    std::string line;
    char c;
    while (line.size() < kMaxLine) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}
}  // namespace

SingleInstance::SingleInstance(std::string socketPath, Clock& clock) : path_(std::move(socketPath)), clock_(clock) {}

SingleInstance::~SingleInstance() {
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        // Only the socket this helper made: another helper that has taken the place since keeps its own.
        struct stat now {};
        if (boundSocket_ && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == boundSocket_->first &&
            now.st_ino == boundSocket_->second) {
            ::unlink(path_.c_str());
        }
    }
    if (stopFd_ >= 0) ::close(stopFd_);
}

std::string SingleInstance::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A value naming no folder counts as none: no socket could be made there, and each helper would run
    // beside the others.
    std::error_code ec;
    const bool usable = runtime && runtime[0] == '/' && fs::is_directory(runtime, ec);
    fs::path dir = usable ? fs::path(runtime) / "plovin-pill"
                          : fs::path("/tmp") / ("plovin-pill-" + std::to_string(getuid()));
    return (dir / "instance.sock").string();
}

std::optional<SingleInstance::Answer> SingleInstance::ask(const std::string& line) {
    sockaddr_un addr;
    if (!fillAddress(path_, addr)) return std::nullopt;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    // Who listens is the kernel's word, taken before anything is said: another user's socket in our place, or
    // any other program, hears nothing from us.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid() || cred.pid <= 1 ||
        cred.pid == getpid()) {
        return std::nullopt;
    }
    // Pinned while it is still connected, then checked: the process asked is the process waited for.
    auto peer = std::make_shared<Process>(cred.pid);
    if (!runsOurProgram(cred.pid)) return std::nullopt;
    if (!writeAll(fd.get(), line + "\n")) return std::nullopt;
    auto reply = readLine(fd.get(), 1000);
    if (!reply) return std::nullopt;
    return Answer{std::move(peer), *reply};
}

std::optional<SingleInstance::Terminated> SingleInstance::terminateRunning(int64_t graceMs) {
    // The grace period runs from the request: the running helper starts ending as soon as it has it.
    const int64_t deadline = clock_.uptimeMs() + graceMs;
    auto answer = ask("terminate");
    // The pid in the reply is not used: the process to wait for is the socket's peer.
    if (!answer || answer->line.rfind("pid ", 0) != 0) return std::nullopt;
    const Process& running = *answer->peer;
    Terminated result{running.pid(), true};
    while (!running.hasExited(kExitPollMs)) {
        if (clock_.uptimeMs() >= deadline) {
            // Still ours by the same rule as when it was asked (or one run from elsewhere that does not end
            // would never be killed): without a pid descriptor the pid may have been reused since, and a
            // pinned process may have started another program.
            result.success = runsOurProgram(running.pid()) && running.kill();
            break;
        }
    }
    return result;
}

bool SingleInstance::deliverUrl(const std::string& url) {
    // A URL that cannot go on one line goes cut, not refused: the running helper reads only its scheme,
    // and a refusal would make the caller start as a helper and end the running one. The cut falls at the
    // first line end and within the line's limit, never inside a character.
    size_t length = std::min(url.find_first_of("\r\n"), kMaxUrl);
    if (length < url.size()) {
        while (length > 0 && (static_cast<unsigned char>(url[length]) & 0xC0) == 0x80) --length;
    }
    auto answer = ask("url " + url.substr(0, length));
    return answer && answer->line == "ok";
}

bool SingleInstance::makeFolder() const {
    std::error_code ec;
    const fs::path dir = fs::path(path_).parent_path();
    fs::create_directories(dir, ec);
    // Without a runtime folder it lies in /tmp, where another user may have made it first, or put a link in
    // its place: whoever owns it could take the socket away or hold the turns. The folder is looked at, not
    // followed, and made private only once it is a folder of our own (nobody else can then replace it).
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

UniqueFd SingleInstance::awaitStartUpTurn(int64_t waitMs) {
    const int64_t deadline = clock_.uptimeMs() + waitMs;
    if (!makeFolder()) return {};
    const std::string lockPath = (fs::path(path_).parent_path() / "instance.lock").string();
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return {};
    // The kernel lets the lock go with the process, however it ends: a helper that died starting leaves no
    // turn held.
    if (!lockExclusivelyWithin(fd.get(), clock_, deadline - clock_.uptimeMs())) return {};
    return fd;
}

bool SingleInstance::listen(std::function<void()> onTerminateRequested,
                            std::function<void(const std::string&)> onUrl) {
    onTerminate_ = std::move(onTerminateRequested);
    onUrl_ = std::move(onUrl);
    if (!makeFolder()) return false;
    sockaddr_un addr;
    if (!fillAddress(path_, addr)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The listener's stop signal before the socket: a listener without one could never be stopped, and a
    // socket bound without one would be left behind.
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) return false;
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    ::unlink(path_.c_str());  // a stale socket of a helper that is gone
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0) {
        const int error = errno;
        ::close(listenFd_);
        listenFd_ = -1;
        errno = error;
        return false;
    }
    struct stat bound {};
    if (::lstat(path_.c_str(), &bound) == 0) boundSocket_.emplace(bound.st_dev, bound.st_ino);
    try {
        thread_ = startThread([this] { serve(); });
    } catch (const std::system_error& e) {
        // Refused a thread (the user's process limit): nobody would answer at the socket, so none is left
        // there, and the helper runs as one that cannot listen.
        ::close(listenFd_);
        listenFd_ = -1;
        if (boundSocket_) ::unlink(path_.c_str());
        boundSocket_.reset();
        errno = e.code().value();
        return false;
    }
    return true;
}

void SingleInstance::serve() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Without a descriptor or memory for it the client stays queued and the socket readable: a pause
            // for one to free up instead of spinning on it, still stopping at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd stop{stopFd_, POLLIN, 0};
                if (::poll(&stop, 1, kOutOfResourcesPauseMs) > 0) return;
            }
            continue;
        }
        // Only the same user may command the helper.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            ::close(client);
            continue;
        }
        auto line = readLine(client, 1000);
        if (line && *line == "terminate") {
            writeAll(client, "pid " + std::to_string(getpid()) + "\n");
            if (onTerminate_) onTerminate_();
        } else if (line && line->rfind("url ", 0) == 0) {
            writeAll(client, "ok\n");
            if (onUrl_) onUrl_(line->substr(4));
        }
        ::close(client);
    }
}

}  // namespace pill
