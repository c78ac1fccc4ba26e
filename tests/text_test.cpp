// Outside text: the UTF-8 check, the lossy conversion and the C-string check.
#include "proto/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelvo {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// The textbook reading of UTF-8, one code point at a time: a well-formed
// sequence is a lead byte and its continuation bytes whose value is neither
// overlong, nor a surrogate, nor above U+10FFFF.
bool reference_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD.
TEST(Utf8, LossyConversionTable) {
  struct Case {
    std::string what, in, out;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "abc", "abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"NUL and U+FFFD itself", std::string("a\0", 2) + R, std::string("a\0", 2) + R},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"stray continuation bytes", "a\x80\xBF" "b", "a" + R + R + "b"},
      {"bytes that start nothing", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"cut three-byte character", "\xE2\x82x", R + "x"},
      {"cut four-byte character at the end", "ok\xF0\x9F\x98", "ok" + R},
      {"lead byte after a cut one", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"Unicode's own example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " <" + show(c.in) + ">");
    EXPECT_EQ(show(utf8_lossy(c.in)), show(c.out));
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
  }
}

// Random byte strings, mostly near-UTF-8: the fast check agrees with the
// textbook one, the lossy form is always valid, and it is the input exactly
// when the input was valid.
TEST(Utf8, CheckAgreesWithTheReferenceAndLossyTextIsValid) {
  std::mt19937 rng(12345);
  const std::vector<uint8_t> pool = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                     0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF,
                                     0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  size_t valid_seen = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 24, '\0');
    for (char& c : s) c = static_cast<char>(pool[rng() % pool.size()]);
    // Long ASCII stretches take the eight-bytes-at-a-time path.
    if (round % 4 == 0) s.insert(rng() % (s.size() + 1), std::string(rng() % 20, 'x'));
    SCOPED_TRACE(show(s));
    const bool valid = reference_valid(s);
    valid_seen += valid;
    ASSERT_EQ(valid_utf8(s), valid);
    const std::string lossy = utf8_lossy(s);
    ASSERT_TRUE(reference_valid(lossy));
    ASSERT_EQ(lossy == s, valid);
  }
  EXPECT_GT(valid_seen, 100u);  // both outcomes were exercised
}

TEST(CString, NulAnywhereIsRefused) {
  EXPECT_TRUE(check_c_string("").ok());
  EXPECT_TRUE(check_c_string("/tmp/a b").ok());
  for (const std::string& s : {std::string("\0", 1), std::string("/tmp\0x", 6), std::string("x\0", 2)}) {
    auto checked = check_c_string(s);
    ASSERT_FALSE(checked.ok()) << show(s);
    EXPECT_EQ(checked.error().to_string(), "nul byte found in provided data");
    EXPECT_EQ(checked.error().kind(), Error::Kind::InvalidData);
  }
  EXPECT_EQ(check_c_string(std::string("a\0", 2), kErrNulInPath).error().to_string(),
            "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace zelvo
