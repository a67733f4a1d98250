#pragma once
// What the command line asks of the helper: the host link's transport, the local-store directory and
// whether unprocessed audio is kept. Every argument is scanned, the program path (first) included.
//
// - "--bridge-stdio" anywhere selects standard input/output, whatever host or port arguments stand beside.
// - "--bridge-host=<h>": the host, trimmed of white space and line ends (empty allowed); the last one wins.
// - "--bridge-port=<p>": a decimal integer, untrimmed (optional "+" or "-", then ASCII digits only, no
//   overflow); 1..65535 replaces the port, anything else is ignored silently; the last valid one wins.
// - "--localstore=<dir>": the first whose value, trimmed, is not empty; a leading "~" (alone or before "/")
//   becomes the home folder. Without one: <XDG data home>/Pendrik/localstore.
// - "--store-unprocessed-audio": anywhere, exactly.
// - Anything else is ignored. Defaults: TCP to 127.0.0.1, port 50505.
//
// Pure functions of the arguments and the user's folders: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UserDirectories.h"
#include "Services/HostLink/BridgeConfig.h"

namespace pill {

struct LaunchOptions {
    static constexpr std::string_view defaultBridgeHost = "127.0.0.1";
    static constexpr uint16_t defaultBridgePort = 50505;
    // Below the user's data folder (where Application Support stood).
    static constexpr std::string_view defaultLocalStoreFolder = "Pendrik/localstore";

    BridgeConfig bridge;
    std::string localStorePath;
    bool storeUnprocessedAudio = false;

    bool operator==(const LaunchOptions&) const = default;

    static LaunchOptions parse(const std::vector<std::string>& arguments, const UserDirectories& directories);
    static std::vector<std::string> argumentsOf(int argc, const char* const* argv);

    static BridgeConfig parseBridgeArgs(const std::vector<std::string>& arguments);
    static std::string parseLocalStorePath(const std::vector<std::string>& arguments,
                                           const UserDirectories& directories);
    static bool parseStoreUnprocessedAudio(const std::vector<std::string>& arguments);

    // A "--bridge-port=" value: the port when it is a decimal integer from 1 to 65535, else nothing.
    static std::optional<uint16_t> parsePort(std::string_view text);
};

}  // namespace pill
