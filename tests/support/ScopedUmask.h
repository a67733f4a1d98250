#pragma once
// Sets the process's umask for as long as it lives (the umask is process-wide: for tests that create
// files and folders under a chosen one).
#include <sys/stat.h>

namespace pill::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The permission bits of a file or folder (not following a link).
inline mode_t modeOf(const char* path) {
    struct stat info {};
    if (::lstat(path, &info) != 0) return 07777;
    return info.st_mode & 07777;
}

}  // namespace pill::test
