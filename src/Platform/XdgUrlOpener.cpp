#include "Platform/XdgUrlOpener.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "Platform/ThreadStart.h"

extern char** environ;

namespace pill {

bool UrlOpener::isUrl(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    auto isAlpha = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

namespace {

// The spawn's attributes and file actions, released however the spawn ends.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

UrlOpener::Result XdgUrlOpener::open(const std::string& url) {
    if (!isUrl(url)) return Result::invalidUrl;
    reapEnded();

    SpawnSetup setup;
    // The helper blocks SIGTERM, SIGHUP and SIGINT in every thread and ignores SIGPIPE (and may have been
    // started with hangups or interrupts ignored); none of that must reach the opener, which also must not
    // share the helper's session (a signal to the helper's group is not meant for it).
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signalNumber : {SIGPIPE, SIGTERM, SIGHUP, SIGINT}) sigaddset(&defaults, signalNumber);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing of the helper's beyond the standard three: the host link's socket (which the link's library
    // opens without close-on-exec) would otherwise stay open in the opener and in whatever it starts,
    // and the host would not see the link close when the helper goes.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::string program = program_;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int failed = program.find('/') == std::string::npos
                           ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ)
                           : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (failed != 0) return Result::notStarted;
    try {
        startThread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The opener runs all the same: what it holds once it ends (a process slot, under the very limit
        // that refused the thread) goes at the next open.
        std::lock_guard<std::mutex> g(mutex_);
        unreaped_.push_back(pid);
    }
    return Result::opened;
}

void XdgUrlOpener::reapEnded() {
    std::lock_guard<std::mutex> g(mutex_);
    std::erase_if(unreaped_, [](pid_t pid) {
        int status = 0;
        pid_t reaped;
        while ((reaped = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return reaped != 0;  // ended and reaped now, or no longer a child of ours
    });
}

}  // namespace pill
