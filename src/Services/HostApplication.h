#pragma once
// Who the host application is on this machine, and the helper's own id: settings read from the user
// defaults ("host.applicationId", default "pendrik"; "host.applicationPath", default "/opt/Pendrik"). A
// value that is missing, not a string or empty gives the default. Any thread.
#include <string>

#include "Platform/UserDefaults.h"

namespace pill {

struct HostApplication {
    static constexpr const char* kIdKey = "host.applicationId";
    static constexpr const char* kPathKey = "host.applicationPath";
    static constexpr const char* kDefaultId = "pendrik";
    static constexpr const char* kDefaultPath = "/opt/Pendrik";
    // The helper's own application id.
    static constexpr const char* kHelperId = "plovin-pill";

    static std::string bundleIdentifier(const UserDefaults& defaults);
    static std::string path(const UserDefaults& defaults);
};

}  // namespace pill
