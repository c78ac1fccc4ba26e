// Bytes: an owned run of bytes, the type of every byte field on the wire and
// of every copy of output. Its own header, so a module that only holds bytes
// does not depend on the codec.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvo {

using Bytes = std::vector<uint8_t>;

}  // namespace zelvo
