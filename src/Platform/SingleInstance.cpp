#include "Platform/SingleInstance.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pill {

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxLine = 4096;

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
        ::unlink(path_.c_str());
    }
    if (stopFd_ >= 0) ::close(stopFd_);
}

std::string SingleInstance::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path dir = (runtime && runtime[0] == '/') ? fs::path(runtime) / "plovin-pill"
                                                  : fs::path("/tmp") / ("plovin-pill-" + std::to_string(getuid()));
    return (dir / "instance.sock").string();
}

std::optional<std::string> SingleInstance::ask(const std::string& line) {
    sockaddr_un addr;
    if (!fillAddress(path_, addr)) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !writeAll(fd, line + "\n")) {
        ::close(fd);
        return std::nullopt;
    }
    auto reply = readLine(fd, 1000);
    ::close(fd);
    return reply;
}

std::optional<SingleInstance::Terminated> SingleInstance::terminateRunning(int64_t graceMs) {
    auto reply = ask("terminate");
    if (!reply || reply->rfind("pid ", 0) != 0) return std::nullopt;
    char* end = nullptr;
    long pid = std::strtol(reply->c_str() + 4, &end, 10);
    if (pid <= 1 || *end != '\0' || pid == getpid()) return std::nullopt;
    Terminated result{static_cast<pid_t>(pid), true};
    int64_t deadline = clock_.uptimeMs() + graceMs;
    while (::kill(result.pid, 0) == 0 || errno == EPERM) {
        if (clock_.uptimeMs() >= deadline) {
            result.success = ::kill(result.pid, SIGKILL) == 0;
            break;
        }
        ::usleep(20'000);
    }
    return result;
}

bool SingleInstance::deliverUrl(const std::string& url) {
    if (url.find('\n') != std::string::npos || url.size() > kMaxLine - 8) return false;
    auto reply = ask("url " + url);
    return reply && *reply == "ok";
}

bool SingleInstance::listen(std::function<void()> onTerminateRequested,
                            std::function<void(const std::string&)> onUrl) {
    onTerminate_ = std::move(onTerminateRequested);
    onUrl_ = std::move(onUrl);
    std::error_code ec;
    fs::path dir = fs::path(path_).parent_path();
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    sockaddr_un addr;
    if (!fillAddress(path_, addr)) return false;
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    ::unlink(path_.c_str());  // a stale socket of a helper that is gone
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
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
        if (client < 0) continue;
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
