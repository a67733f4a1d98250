/*
 * Reads a desktop entry in two separate steps: one function picks the main group's pairs out of a
 * stream line by line, and the other undoes the escapes of a single value, so a caller can
 * unescape just the values it needs as strings.
 */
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
        // The split is at the first "=", so later ones stay in the value: "Exec = env A=1 app"
        // gives "Exec" and "env A=1 app".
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

std::string desktopEntryString(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out.push_back(c);
            continue;
        }
        switch (value[i + 1]) {
            case 's': out.push_back(' '); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            // This continue belongs to the for loop and skips the extra step below: for "\q" the
            // backslash goes out now and the "q" on the next turn.
            default: out.push_back(c); continue;
        }
        ++i;
    }
    return out;
}

}  // namespace pill
