#pragma once
// The user's home and the XDG base folders for configuration and data, as one value that pure code (the
// command-line parser) takes instead of reading the environment itself. A plain value: any thread.
#include <string>

namespace pill {

struct UserDirectories {
    std::string home;        // $HOME, else the password database's home
    std::string configHome;  // $XDG_CONFIG_HOME when absolute, else ~/.config
    std::string dataHome;    // $XDG_DATA_HOME when absolute, else ~/.local/share

    static UserDirectories fromEnvironment();
};

}  // namespace pill
