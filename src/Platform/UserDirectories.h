#pragma once
// The user's home and the XDG base folders for configuration and data.
//
// Resolved once from the process environment (or from a given lookup in tests): $HOME, else the
// password database's home, else "/"; $XDG_CONFIG_HOME and $XDG_DATA_HOME are taken only when set to an
// absolute path (the XDG rule), else ~/.config and ~/.local/share. A plain value: any thread.
#include <functional>
#include <optional>
#include <string>

namespace pill {

struct UserDirectories {
    std::string home;
    std::string configHome;
    std::string dataHome;

    // Reads the variables through `lookup` (nothing when unset); `passwordHome` answers the account's
    // home when $HOME is unset or empty.
    using Lookup = std::function<std::optional<std::string>(const char* name)>;
    static UserDirectories resolve(const Lookup& lookup, const std::function<std::optional<std::string>()>& passwordHome);
    static UserDirectories fromEnvironment();
};

}  // namespace pill
