#pragma once
// The processes of this machine with the executable each one runs, as /proc shows them to this user
// (processes whose executable cannot be read, such as other users' or zombies, are left out).
// Any thread; one pass over /proc per call.
#include <string>
#include <vector>

namespace pill {

struct ProcessExecutable {
    int pid = 0;
    std::string path;  // absolute; without the kernel's " (deleted)" mark of a replaced file
};

// In ascending pid order. `procRoot` is for tests.
std::vector<ProcessExecutable> listProcessExecutables(const std::string& procRoot = "/proc");
// The executable of one process; empty when it cannot be read.
std::string processExecutable(int pid, const std::string& procRoot = "/proc");

}  // namespace pill
