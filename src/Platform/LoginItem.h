#pragma once
// Starting the helper at login: an XDG autostart desktop entry in $XDG_CONFIG_HOME/autostart/.
//
// registerItem() fails with kAlreadyRegistered when an enabled entry for the same program already exists,
// as the system login-item service answers, and with kTurnedOffByUser when the user turned the entry off
// (the desktop's settings mark it hidden or not enabled): the helper never turns it back on. unregisterItem()
// removes the entry. Neither throws.
#include <string>

namespace pill {

class LoginItem {
public:
    static constexpr int kAlreadyRegistered = 12;
    static constexpr int kNotRegistered = 3;
    static constexpr int kIoError = 5;
    static constexpr int kTurnedOffByUser = 11;

    struct Result {
        bool ok = true;
        int code = 0;
        std::string message;
    };

    // `configHome` is $XDG_CONFIG_HOME (or ~/.config); `executable` the program the entry starts.
    LoginItem(std::string configHome, std::string executable);
    // From the process environment and /proc/self/exe.
    static LoginItem forCurrentProcess();

    Result registerItem() const;
    Result unregisterItem() const;
    std::string entryPath() const;
    std::string entryText() const;

private:
    std::string configHome_;
    std::string executable_;
};

// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config.
std::string xdgConfigHome();
// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share.
std::string xdgDataHome();
// The user's home folder ($HOME, else the password database).
std::string homeDirectory();

}  // namespace pill
