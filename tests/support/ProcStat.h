#pragma once
// CPU time of a process or one of its threads, read from /proc, for the benchmarks that measure what a
// live recording costs.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace pill::test {

// utime + stime, in seconds, of the process or thread whose /proc "stat" file this is; 0 when unreadable.
double cpuSecondsOfStat(const std::filesystem::path& statFile);
// The same for a whole process.
double cpuSeconds(pid_t pid);

// How often a thread went to sleep (voluntary: it waited for something, each wake-up counts one) or was
// put aside by the scheduler, from its /proc "status" file; zeros when unreadable.
struct ContextSwitches {
    long voluntary = 0;
    long involuntary = 0;
};
ContextSwitches contextSwitchesOfStatus(const std::filesystem::path& statusFile);
// Summed over the threads a process has now.
ContextSwitches contextSwitches(pid_t pid);

// CPU seconds of each thread of a process, by thread id, with the thread's name and how often it has
// gone to sleep (its voluntary context switches: each one a wake-up later).
struct ThreadCpu {
    std::string name;
    double seconds = 0;
    double sleeps = 0;
};
std::map<int, ThreadCpu> threadsOf(pid_t pid);

// What the threads of each name used between two snapshots (threads that started in between count from
// zero), and how many of them there were.
struct NamedThreads {
    int count = 0;
    double seconds = 0;
    double sleeps = 0;
};
std::map<std::string, NamedThreads> usedByName(const std::map<int, ThreadCpu>& before,
                                               const std::map<int, ThreadCpu>& after);

}  // namespace pill::test
