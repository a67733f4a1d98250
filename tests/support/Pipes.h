#pragma once
// Pipes as a host's standard error is one: the test reads, the helper (or the code under test) writes.
#include <string>

#include "Platform/UniqueFd.h"

namespace pill::test {

struct Pipe {
    UniqueFd reader;
    UniqueFd writer;
};

// A pipe whose reading end never blocks (it is the test's own); the writing end keeps the default flags, as
// the helper's standard error does. Both ends empty when the system refuses one.
Pipe makePipe();

// What the descriptor, which must not block, holds now.
std::string readAvailable(int fd);

// Writes to `fd`, which must not block, until the pipe behind it is full to its last byte, as a host that
// has stopped reading leaves it. False when something other than a full pipe stopped the writes.
bool fillToTheLastByte(int fd);

}  // namespace pill::test
