#pragma once
// How values read in the helper's log lines: one spelling for every subsystem that writes them.
#include <string>

namespace pill {

// "true" or "false".
std::string boolText(bool value);
// Seconds in the shortest decimal form that reads back as the same value, with at least one digit after
// the point: 2 gives "2.0", 2.5 "2.5", 0.25 "0.25".
std::string secondsText(double seconds);

}  // namespace pill
