// The yardstick of the end-to-end figures: `cat file` on a bare
// pseudo-terminal of `size`, its master read directly until the end of
// output, as a terminal emulator would read it without a shim between.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "proto/types.h"
#include "shim/pty.h"

namespace zelvo::bench {

// The seconds it took, or 0 when the terminal or `cat` could not be started.
inline double bare_cat_seconds(const std::filesystem::path& file, Size size) {
  auto pair = pty::open(size);
  CreateOpts opts;
  opts.command = {"cat", file.string()};
  auto launch = pty::plan("bench", opts, pty::current_environment());
  if (!pair || !launch) return 0;
  const auto start = std::chrono::steady_clock::now();
  auto pid = pty::spawn(*launch, pair->subsidiary.get());
  if (!pid) return 0;
  pair->subsidiary.reset();
  std::vector<char> buf(65536);
  while (::read(pair->master.get(), buf.data(), buf.size()) > 0) {
  }
  const auto took = std::chrono::steady_clock::now() - start;
  int status;
  ::waitpid(static_cast<pid_t>(*pid), &status, 0);
  return std::chrono::duration<double>(took).count();
}

}  // namespace zelvo::bench
