#pragma once
// Random (version 4) UUIDs as 36-character text. Every id draws its 122 random bits from the system's
// random source itself: an engine seeded once per thread would make whole runs repeat each other's ids
// whenever two seeds met, and a 32-bit seed meets another within tens of thousands of runs.
#include <string>

namespace pill {

enum class UuidCase { lower, upper };

std::string makeRandomUuid(UuidCase letters);

}  // namespace pill
