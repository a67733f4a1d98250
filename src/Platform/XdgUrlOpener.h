#pragma once
// Opens URLs through `xdg-open`, started detached: in a session of its own, with standard input from
// /dev/null, default signal handling and no blocked signals, and reaped by a thread of its own so that it
// never stays a zombie. xdg-open waits for the scheme's handler; the helper never does. When the system
// refuses that thread (the user's process limit), the opener is reaped by the next open() once it has
// ended. Thread-safe.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "Platform/UrlOpener.h"

namespace pill {

class XdgUrlOpener final : public UrlOpener {
public:
    // `program` is looked up in PATH when it has no "/".
    explicit XdgUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Result open(const std::string& url) override;

private:
    // Reaps the openers left without a reaper thread that have ended.
    void reapEnded();

    std::string program_;
    std::mutex mutex_;
    std::vector<pid_t> unreaped_;
};

}  // namespace pill
