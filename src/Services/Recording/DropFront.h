#pragma once
// The stages keep their running samples in vectors and consume them from the front.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace pill {

// Drops the first `count` elements (every element when there are fewer); the capacity stays.
template <typename T>
void dropFront(std::vector<T>& v, std::size_t count) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(count, v.size())));
}

}  // namespace pill
