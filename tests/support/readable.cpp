#include "tests/support/readable.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace zelvo::test_support {

Result<bool> wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int timeout = static_cast<int>(std::min<int64_t>(limit.count(), INT_MAX));
  int n = ::poll(&p, 1, timeout);
  if (n < 0) return Error::last_os();
  if (n > 0 && (p.revents & POLLNVAL)) return Error::os(EBADF);
  return n > 0;
}

}  // namespace zelvo::test_support
