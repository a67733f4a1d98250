#pragma once
// CPU time of a process or one of its threads, read from /proc, for the benchmarks that measure what a
// live recording costs.
#include <sys/types.h>

#include <filesystem>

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

}  // namespace pill::test
