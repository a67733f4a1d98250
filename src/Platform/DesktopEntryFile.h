#pragma once
// The key-value lines of a desktop entry's main group ("[Desktop Entry]"), read by the Desktop Entry
// format's rules: blank and comment lines and every other group skipped, the spaces around "=" ignored, a
// carriage return at a line's end dropped. In file order; values are not unescaped.
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace pill {

std::vector<std::pair<std::string, std::string>> desktopEntryMainGroup(std::istream& in);

// A value of the string type with its escapes undone: "\s", "\n", "\t", "\r" and "\\". Any other
// backslash is kept as it stands, as lenient readers keep it.
std::string desktopEntryString(const std::string& value);

}  // namespace pill
