#include "shim/service.h"

namespace zelvo {

Status run(ShimConfig) { return Error("serving sessions is not built into this program yet"); }

}  // namespace zelvo
