#pragma once
// While it lives, the system refuses the next `count` thread starts, as a user at their process limit
// sees it (see refuseThreadStartsForTesting()); every start is allowed again when it goes.
#include <climits>

#include "Platform/ThreadStart.h"

namespace pill::test {

class RefusedThreadStarts {
public:
    explicit RefusedThreadStarts(int count = INT_MAX) { refuseThreadStartsForTesting(count); }
    ~RefusedThreadStarts() { refuseThreadStartsForTesting(0); }
    RefusedThreadStarts(const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
};

}  // namespace pill::test
