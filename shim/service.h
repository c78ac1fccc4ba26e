// The service around one session: prepares the runtime directory, creates
// or adopts the session, serves it on its socket and returns once the
// session has been removed or its exit retention has passed. Called once by
// the entry point, on the main thread, with the parsed configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "proto/error.h"
#include "shim/config.h"

namespace zelvo {

// What the server needs to hand the session over to a successor program.
// Built once by the main loop and never changed afterwards, so it is shared
// read-only.
struct HandoffCtx {
  std::string id;
  std::filesystem::path runtime_dir;
  ShimConfig::Seconds retention{0};
  uint64_t scrollback = 0;
  int32_t listen_fd = -1;  // the listening session socket
};

Status run(ShimConfig config);

}  // namespace zelvo
