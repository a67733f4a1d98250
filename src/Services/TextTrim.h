#pragma once
// Trimming and case folding for the few texts the helper reads leniently (command-line values, stored
// switches and shortcut text).
//
// "White space and line ends" is the Unicode set: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, matched as UTF-8 sequences at either end.
// Bytes that are not valid UTF-8 are kept. Pure functions: any thread.
#include <string>
#include <string_view>

namespace pill {

std::string_view trimWhitespaceAndNewlines(std::string_view text);

// ASCII letters to lower case, every other byte unchanged. Enough to compare against an ASCII word in any
// letter case: no other character lower-cases to one of the letters these words use.
std::string asciiLowercased(std::string_view text);

}  // namespace pill
