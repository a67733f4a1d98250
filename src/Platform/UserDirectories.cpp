#include "Platform/UserDirectories.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace pill {

namespace {

std::optional<std::string> absoluteOrNothing(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
}

std::string joined(const std::string& base, const char* tail) {
    if (!base.empty() && base.back() == '/') return base + tail;
    return base + "/" + tail;
}

}  // namespace

UserDirectories UserDirectories::resolve(const Lookup& lookup,
                                         const std::function<std::optional<std::string>()>& passwordHome) {
    UserDirectories dirs;
    auto home = lookup("HOME");
    if (!home || home->empty()) home = passwordHome();
    dirs.home = (home && !home->empty()) ? *home : "/";
    dirs.configHome = absoluteOrNothing(lookup("XDG_CONFIG_HOME")).value_or(joined(dirs.home, ".config"));
    dirs.dataHome = absoluteOrNothing(lookup("XDG_DATA_HOME")).value_or(joined(dirs.home, ".local/share"));
    return dirs;
}

UserDirectories UserDirectories::fromEnvironment() {
    auto lookup = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    auto passwordHome = []() -> std::optional<std::string> {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
            return std::nullopt;
        return std::string(found->pw_dir);
    };
    return resolve(lookup, passwordHome);
}

}  // namespace pill
