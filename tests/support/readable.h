// Waiting for a descriptor to have something to read, for tests that read a
// terminal or a pipe themselves.
#pragma once

#include <chrono>

#include "proto/error.h"

namespace zelvo::test_support {

// Waits until `fd` is readable (or reports hang-up or an error condition,
// which the next read will surface) or `limit` has passed: true when ready,
// false when the time ran out. Any descriptor number is fine; one that is
// not open is an error.
Result<bool> wait_readable(int fd, std::chrono::milliseconds limit);

}  // namespace zelvo::test_support
