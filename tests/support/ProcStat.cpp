/*
 * Parses the text files under /proc for CPU time and context switches. Two parsers each read one
 * file, and the functions that take a pid build its paths and apply them to the process or to the
 * threads in its task folder. To measure a stretch of work, take threadsOf before and after it and
 * give both maps to usedByName.
 */
#include "ProcStat.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace pill::test {

double cpuSecondsOfStat(const std::filesystem::path& statFile) {
    std::ifstream in(statFile);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = stat.rfind(')');
    // The two characters skipped are the parenthesis and the space after it.
    if (close == std::string::npos || close + 2 > stat.size()) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name are fields 1 and 2. Fields 14 and 15 are
    // the user and system time in clock ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    // With 100 ticks a second, 150 user and 50 system ticks make 2 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuSeconds(pid_t pid) { return cpuSecondsOfStat("/proc/" + std::to_string(pid) + "/stat"); }

ContextSwitches contextSwitchesOfStatus(const std::filesystem::path& statusFile) {
    ContextSwitches switches;
    std::ifstream in(statusFile);
    std::string line;
    while (std::getline(in, line)) {
        // The match must be at the start of the line, or this key would also be found inside the
        // nonvoluntary one. 24 and 27 are the lengths of the two keys with their colons.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches.voluntary = std::stol(line.substr(24));
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) switches.involuntary = std::stol(line.substr(27));
    }
    return switches;
}

ContextSwitches contextSwitches(pid_t pid) {
    ContextSwitches total;
    std::error_code error;
    // With the error code, a process that is already gone gives an empty loop and zeros instead of
    // an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto one = contextSwitchesOfStatus(task.path() / "status");
        total.voluntary += one.voluntary;
        total.involuntary += one.involuntary;
    }
    return total;
}

std::map<int, ThreadCpu> threadsOf(pid_t pid) {
    std::map<int, ThreadCpu> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        ThreadCpu thread;
        std::getline(comm, thread.name);
        thread.seconds = cpuSecondsOfStat(task.path() / "stat");
        thread.sleeps = static_cast<double>(contextSwitchesOfStatus(task.path() / "status").voluntary);
        out[std::atoi(task.path().filename().c_str())] = thread;
    }
    return out;
}

std::map<std::string, NamedThreads> usedByName(const std::map<int, ThreadCpu>& before,
                                               const std::map<int, ThreadCpu>& after) {
    std::map<std::string, NamedThreads> out;
    // Threads that ended before the second snapshot are not in it and add nothing. If one thread
    // goes from 1.5 to 2.0 seconds and a new one of the same name has used 0.2, the name gets
    // count 2 and 0.7 seconds.
    for (const auto& [tid, thread] : after) {
        auto it = before.find(tid);
        NamedThreads& named = out[thread.name];
        named.count += 1;
        named.seconds += thread.seconds - (it == before.end() ? 0.0 : it->second.seconds);
        named.sleeps += thread.sleeps - (it == before.end() ? 0.0 : it->second.sleeps);
    }
    return out;
}

}  // namespace pill::test
