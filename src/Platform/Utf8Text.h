#pragma once
// Text from outside the helper (a desktop entry, a file name, a system's message) made fit for the host
// link, which writes its strings strictly and refuses to send one that is not UTF-8. Pure function: any
// thread.
#include <string>
#include <string_view>

namespace pill {

// `text` with each sequence that is not valid UTF-8 replaced by U+FFFD, as the link's JSON writer
// replaces it; valid text comes back as it was.
std::string validUtf8(std::string_view text);

}  // namespace pill
