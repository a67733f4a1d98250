#include "Platform/DesktopEntryFile.h"

namespace pill {

std::vector<std::pair<std::string, std::string>> desktopEntryMainGroup(std::istream& in) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

}  // namespace pill
