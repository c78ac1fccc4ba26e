// Hex text to bytes, for the creation options that arrive as hex text on the
// command line. Stateless and safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "proto/wire.h"

namespace zelvo::hex {

// Two digits per byte, high digit first, either case. Nothing when the text
// has an odd length or any pair is not two hex digits; never a partial result.
std::optional<Bytes> decode(std::string_view text);

}  // namespace zelvo::hex
