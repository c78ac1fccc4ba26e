#include "tests/support/parked_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace zelvo::test_support {

ParkedWrite::ParkedWrite(const std::filesystem::path& tmp_path) {
  EXPECT_EQ(::mkfifo(tmp_path.c_str(), 0600), 0);
  // Opened first, so the writer's open succeeds and its write then fills the
  // pipe and waits.
  fd_ = ::open(tmp_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd_, 0);
}

ParkedWrite::~ParkedWrite() { ::close(fd_); }

bool ParkedWrite::wait_for_writer() {
  return eventually([&] {
    char b;
    return ::read(fd_, &b, 1) == 1;
  });
}

bool ParkedWrite::drain() {
  return eventually([&] {
    char buf[65536];
    return ::read(fd_, buf, sizeof buf) == 0;
  });
}

}  // namespace zelvo::test_support
