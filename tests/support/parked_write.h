// Catching a spill's writer in the middle of a chunk, for tests that act
// while a chunk is being written.
#pragma once

#include <filesystem>

namespace zelvo::test_support {

// A named pipe put where the writer creates a chunk's temporary file: the
// writer blocks in that write until the test drains the pipe.
class ParkedWrite {
 public:
  explicit ParkedWrite(const std::filesystem::path& tmp_path);
  ~ParkedWrite();
  ParkedWrite(const ParkedWrite&) = delete;
  ParkedWrite& operator=(const ParkedWrite&) = delete;

  // True once the writer has started writing into the pipe.
  bool wait_for_writer();
  // Reads until the writer closes its end.
  bool drain();

 private:
  int fd_ = -1;
};

}  // namespace zelvo::test_support
