/*
 * Turns the argument list into a LaunchOptions value. argumentsOf() copies the C array into
 * strings, and parse() hands that list to three independent scans, one per field, so an argument
 * that one scan does not know is simply passed over by it. No scan reports an error: a value that
 * cannot be used leaves the default or an earlier value in place.
 */
#include "Services/LaunchOptions.h"

#include "Services/TextTrim.h"

namespace pill {

namespace {

constexpr std::string_view kStdio = "--bridge-stdio";
// The prefixes include the "=", so an option and its value must share one argument;
// "--bridge-port" followed by a separate "6000" matches nothing.
constexpr std::string_view kHostPrefix = "--bridge-host=";
constexpr std::string_view kPortPrefix = "--bridge-port=";
constexpr std::string_view kLocalStorePrefix = "--localstore=";
constexpr std::string_view kStoreUnprocessed = "--store-unprocessed-audio";

// Adds a slash only when `base` lacks one: "/home/a/" and "x" give "/home/a/x". An empty base
// gives "/x", a path from the root.
std::string joinPath(const std::string& base, std::string_view tail) {
    if (tail.empty()) return base;
    if (!base.empty() && base.back() == '/') return base + std::string(tail);
    return base + "/" + std::string(tail);
}

// Only the caller's own home is expanded; "~bob/x" comes back unchanged.
std::string expandTilde(std::string_view path, const std::string& home) {
    if (path == "~") return home;
    if (path.starts_with("~/")) return joinPath(home, path.substr(2));
    return std::string(path);
}

}  // namespace

std::optional<uint16_t> LaunchOptions::parsePort(std::string_view text) {
    bool negative = false;
    // One sign at most is removed, so "+-5" fails at the digit check below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Saturate instead of wrapping: any value past the port range is simply out of range.
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The value stops growing once it is past 65535, so it never exceeds 655359 and cannot
        // wrap uint32_t. Digits after that are still checked.
        if (value <= 65535) value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // A minus sign is refused only here, after the digits, so "-0" and "-80" both give nothing.
    if (negative || value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

BridgeConfig LaunchOptions::parseBridgeArgs(const std::vector<std::string>& arguments) {
    std::string host(defaultBridgeHost);
    uint16_t port = defaultBridgePort;
    bool stdio = false;
    for (const std::string& argument : arguments) {
        std::string_view arg = argument;
        if (arg == kStdio) {
            stdio = true;
        } else if (arg.starts_with(kHostPrefix)) {
            host = std::string(trimWhitespaceAndNewlines(arg.substr(kHostPrefix.size())));
        } else if (arg.starts_with(kPortPrefix)) {
            if (auto parsed = parsePort(arg.substr(kPortPrefix.size()))) port = *parsed;
        }
    }
    // Decided after the loop, so the position of the stdio switch among the arguments does not
    // matter.
    if (stdio) return BridgeConfig::stdio();
    return BridgeConfig::tcp(std::move(host), port);
}

std::string LaunchOptions::parseLocalStorePath(const std::vector<std::string>& arguments,
                                               const UserDirectories& directories) {
    for (const std::string& argument : arguments) {
        std::string_view arg = argument;
        if (!arg.starts_with(kLocalStorePrefix)) continue;
        std::string_view value = trimWhitespaceAndNewlines(arg.substr(kLocalStorePrefix.size()));
        // A blank value does not end the search; a later argument may still supply the folder.
        if (value.empty()) continue;
        return expandTilde(value, directories.home);
    }
    return joinPath(directories.dataHome, defaultLocalStoreFolder);
}

bool LaunchOptions::parseStoreUnprocessedAudio(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument == kStoreUnprocessed) return true;
    }
    return false;
}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments, const UserDirectories& directories) {
    // Aggregate initialisation: the order must follow the field order in LaunchOptions.
    return LaunchOptions{parseBridgeArgs(arguments), parseLocalStorePath(arguments, directories),
                         parseStoreUnprocessedAudio(arguments)};
}

std::vector<std::string> LaunchOptions::argumentsOf(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Stops at the first null entry as well as at `argc`, and a null `argv` gives an empty list.
    for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

}  // namespace pill
