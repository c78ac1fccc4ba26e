#include "term/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "proto/text.h"
#include "tests/support/term_events.h"

namespace zelvo::term {
namespace {

constexpr char32_t R = Utf8Decoder::kReplacement;

// Decodes `bytes`, ASCII passed through as the parser does, taking whole
// characters at once where it can when `whole` is set; a character left
// incomplete at the end counts as cut there.
std::u32string decode(const std::string& bytes, bool whole = false) {
  Utf8Decoder d;
  std::u32string out;
  char32_t buf[2];
  // Point by point: g++ 12 at -O3 sees an overlap that is not there in
  // u32string::append of a range.
  const auto take = [&out, &buf](const char32_t* end) {
    for (const char32_t* q = buf; q < end; ++q) out.push_back(*q);
  };
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const uint8_t b = *p;
    char32_t point;
    size_t length;
    if (b < 0x80) {
      take(d.interrupt(buf));
      out += char32_t(b);
      ++p;
    } else if (whole && (length = d.whole(p, size_t(end - p), point)) > 0) {
      out += point;
      p += length;
    } else {
      take(d.feed(b, buf));
      ++p;
    }
  }
  take(d.interrupt(buf));
  return out;
}

// The project's lossy conversion of outside text, written apart from the
// engine's decoder, follows the same practice: the reference.
std::string as_utf8(const std::u32string& points) {
  std::string out;
  for (char32_t c : points) append_utf8(out, c);
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::u32string points;
};

TEST(TermUtf8, DecodesWellFormedAndReplacesMaximalSubparts) {
  const Case cases[] = {
      {"ascii", "ab", U"ab"},
      {"two bytes, edges", "\xC2\x80\xDF\xBF", U"\u0080\u07FF"},
      {"three bytes, edges", "\xE0\xA0\x80\xEF\xBF\xBF", U"\u0800\uFFFF"},
      {"four bytes, edges", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF"},
      {"around surrogates", "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},
      {"lone continuation", "a\x80" "b", {U'a', R, U'b'}},
      {"overlong two", "\xC0\xAF\xC1\xBF", {R, R, R, R}},
      {"overlong three", "\xE0\x80\xAF", {R, R, R}},
      {"overlong four", "\xF0\x80\x80\xAF", {R, R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"F5 and up", "\xF5\x80\xFF", {R, R, R}},
      {"cut by ASCII", "\xE2\x82" "A", {R, U'A'}},
      {"cut by a control", "\xF0\x9F\x98\x1B", {R, U'\x1b'}},
      {"cut by a lead", "\xE2\x82\xC3\xA4", {R, U'\u00E4'}},
      {"lead then invalid", "\xE2\xFF", {R, R}},
      // Unicode's own example of maximal subparts.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       {U'a', R, R, R, U'b', R, U'c', R, R, U'd'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.points) << c.name;
    EXPECT_EQ(decode(c.bytes, true), c.points) << c.name << " (whole characters)";
    EXPECT_EQ(utf8_lossy(c.bytes), as_utf8(c.points)) << c.name << " (reference)";
  }
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  // Mostly bytes that make or break UTF-8, with some ASCII between.
  static const uint8_t kPool[] = {0x41, 0x1B, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                  0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += rng() % 3 == 0 ? char(rng() % 256) : char(kPool[rng() % sizeof kPool]);
  }
  return s;
}

TEST(TermUtf8, AgreesWithTheReferenceOnRandomBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    const std::string s = random_bytes(rng, 1 + rng() % 12);
    const std::string reference = utf8_lossy(s);
    ASSERT_EQ(as_utf8(decode(s)), reference) << testing::PrintToString(s);
    ASSERT_EQ(as_utf8(decode(s, true)), reference) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace zelvo::term
