// Fd: sole owner of one file descriptor, closed when the owner goes. Moving
// hands the descriptor on; `release` gives it up without closing it (for a
// descriptor that must survive into a successor program).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "proto/error.h"

namespace zelvo {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, continuing short and interrupted writes. Errors are
// the system's; a write that accepts nothing is "failed to write whole
// buffer".
inline Status write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error("failed to write whole buffer", Error::Kind::WriteZero);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return ok_status();
}

// Adds or removes close-on-exec on `fd`. Errors are ignored: a descriptor
// whose flags cannot be read is left as it is.
inline void set_close_on_exec(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
}

}  // namespace zelvo
