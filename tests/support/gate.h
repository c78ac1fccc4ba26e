// A point a test's command waits at until the test lets it on: the command
// reads a line from a FIFO that the test holds open from the start, so it
// neither polls nor misses the line, whichever of the two comes first.
#pragma once

#include <filesystem>
#include <string>

#include "shim/fd.h"

namespace zelvo::test_support {

class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Shell text that returns once `open` has been called.
  std::string wait() const;
  void open();

 private:
  std::filesystem::path dir_;
  Fd fifo_;
};

}  // namespace zelvo::test_support
