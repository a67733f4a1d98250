#pragma once
// Writing a whole buffer to a descriptor: short writes are continued, EINTR is retried, and a
// non-blocking descriptor that is full is waited for. Returns 0, or the errno of the failure.
#include <cstddef>

namespace pill {

int writeFully(int fd, const void* data, size_t size);

}  // namespace pill
