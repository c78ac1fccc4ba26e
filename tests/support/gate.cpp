#include "tests/support/gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace zelvo::test_support {

namespace fs = std::filesystem;

Gate::Gate() {
  std::string pattern = (fs::temp_directory_path() / "zelvo-gate-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  const fs::path fifo = dir_ / "gate";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for both directions: the open does not wait for a reader, and the
  // FIFO keeps what is written until the command reads it.
  fifo_ = Fd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(fifo_.valid());
}

Gate::~Gate() {
  fifo_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// A trapped signal (the terminal's size change) ends a read early: the loop
// reads again, and the line waits in the FIFO meanwhile.
std::string Gate::wait() const {
  return "until read gate_line < '" + (dir_ / "gate").string() + "'; do :; done";
}

void Gate::open() { EXPECT_EQ(::write(fifo_.get(), "\n", 1), 1); }

}  // namespace zelvo::test_support
