#pragma once
// How values read in the helper's log lines: one spelling for every subsystem that writes them.
#include <cstddef>
#include <string>
#include <string_view>

namespace pill {

// "true" or "false".
std::string boolText(bool value);
// Seconds in the shortest decimal form that reads back as the same value, with at least one digit after
// the point: 2 gives "2.0", 2.5 "2.5", 0.25 "0.25".
std::string secondsText(double seconds);

// How much of one value (a name, a payload, a label that came from outside) a log line carries.
inline constexpr size_t kLogValueLimit = 4096;
// The value itself when it is at most `limit` bytes; otherwise its first `limit` bytes (never ending
// inside a UTF-8 character) followed by "...[cut, <n> bytes]" with the whole value's size. Only the
// log is cut: what is stored or answered keeps the whole value.
std::string logValue(std::string_view value, size_t limit = kLogValueLimit);

}  // namespace pill
