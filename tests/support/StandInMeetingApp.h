#pragma once
// A meeting application as the audio server sees it: a recorder on the microphone that names itself
// (parec with an application name and binary), until stopped or destroyed.
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

extern char** environ;

namespace pill::test {

class StandInMeetingApp {
public:
    explicit StandInMeetingApp(const std::string& server) {
        const std::string serverArg = "--server=" + server;
        std::vector<std::string> args = {"parec",
                                         serverArg,
                                         "--device=mic",
                                         "--property=application.name=Stand-in Meeting",
                                         "--property=application.process.binary=stand-in-meeting",
                                         "/dev/null"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "parec", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~StandInMeetingApp() { stop(); }
    StandInMeetingApp(const StandInMeetingApp&) = delete;
    StandInMeetingApp& operator=(const StandInMeetingApp&) = delete;

    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace pill::test
