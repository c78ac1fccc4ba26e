// The service around one session: prepares the runtime directory, creates
// or adopts the session, serves it on its socket and returns once the
// session has been removed or its exit retention has passed. Called once by
// the entry point, on the main thread, with the parsed configuration.
#pragma once

#include "proto/error.h"
#include "shim/config.h"

namespace zelvo {

Status run(ShimConfig config);

}  // namespace zelvo
