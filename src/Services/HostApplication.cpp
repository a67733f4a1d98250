/*
 * Reads the host's id and path from the user defaults at each call, both through one helper that
 * supplies the fallback.
 */
#include "Services/HostApplication.h"

namespace pill {

namespace {

std::string stringSetting(const UserDefaults& defaults, const char* key, const char* fallback) {
    const auto value = defaults.value(key);
    // The type test comes first because get throws on a value that is not a string.
    if (!value || !value->is_string() || value->get<std::string>().empty()) return fallback;
    return value->get<std::string>();
}

}  // namespace

std::string HostApplication::bundleIdentifier(const UserDefaults& defaults) {
    return stringSetting(defaults, kIdKey, kDefaultId);
}

std::string HostApplication::path(const UserDefaults& defaults) { return stringSetting(defaults, kPathKey, kDefaultPath); }

}  // namespace pill
