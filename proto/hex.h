// Hex text to bytes, as the creation options arrive on the command line.
// Stateless and safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "proto/wire.h"

namespace zelvo::hex {

// Two hex digits (either case) per byte, high nibble first. Nothing when the
// text has an odd length or any pair is not two hex digits; there is no
// partial result. The empty text gives no bytes.
std::optional<Bytes> decode(std::string_view text);

}  // namespace zelvo::hex
