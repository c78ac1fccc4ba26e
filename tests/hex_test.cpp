// Hex text to bytes: every pair or nothing.
#include "proto/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo {
namespace {

// Rejections cover odd length, a non-hex character on either side of a pair, whitespace, a sign, a
// 0x prefix, non-ASCII bytes and an embedded NUL. Digits of either case decode, and empty text
// yields empty Bytes, not nullopt.
TEST(Hex, Decode) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const std::vector<Case> cases = {
      {"", Bytes{}},
      {"0aFF", Bytes{0x0A, 0xFF}},
      {"00500Ff0", Bytes{0x00, 0x50, 0x0F, 0xF0}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" a", std::nullopt},
      {"+1", std::nullopt},
      {"0x", std::nullopt},
      {"00 0", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
      {"00/0", std::nullopt},  // '/' sits just below '0'
      {"0:", std::nullopt},    // ':' just above '9'
      {"9fA0", Bytes{0x9F, 0xA0}},
  };
  for (const Case& c : cases) {
    // Tags each failure with its input text.
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(hex::decode(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace zelvo
