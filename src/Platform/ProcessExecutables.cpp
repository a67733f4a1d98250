/*
 * Lists processes with their executables by scanning the numeric entries of the proc folder and
 * resolving the "exe" link of each; one that cannot be resolved is skipped. No state is kept
 * between calls, so a result is a snapshot that may be outdated at once.
 */
#include "Platform/ProcessExecutables.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <limits.h>
#include <memory>
#include <unistd.h>

namespace pill {

std::string processExecutable(int pid, const std::string& procRoot) {
    const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX + 16];  // a path of full length, and the kernel's mark after it
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink cuts a long target short without an error, so a full buffer is taken as a cut path
    // and refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
    std::string path(target, static_cast<size_t>(n));
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

std::vector<ProcessExecutable> listProcessExecutables(const std::string& procRoot) {
    std::vector<ProcessExecutable> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), &::closedir);
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        // Nine digits reach 999999999 at most, which fits an int, so stoi cannot throw for range.
        if (name.size() > 9) continue;
        const int pid = std::stoi(name);
        std::string path = processExecutable(pid, procRoot);
        if (!path.empty()) out.push_back({pid, std::move(path)});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

}  // namespace pill
