// Bytes and text in tests: string literals in, readable text out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/wire.h"

namespace zelvo::test_support {

// The bytes of `text`, for feeding and for comparisons with message data.
Bytes bytes_of(std::string_view text);
// Bytes as text, for comparisons with string literals.
std::string text_of(std::span<const uint8_t> bytes);
// `text` with every byte outside printable ASCII, and the backslash, as
// \xNN: control sequences that a failure message can show.
std::string printable(std::string_view text);

}  // namespace zelvo::test_support
