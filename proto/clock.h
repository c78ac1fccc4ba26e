// The wall clock of records and hooks.
#pragma once

#include <cstdint>

namespace zelvo {

// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
uint64_t now_ms();

}  // namespace zelvo
