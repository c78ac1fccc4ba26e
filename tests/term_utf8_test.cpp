#include "term/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zelvo::term {
namespace {

constexpr char32_t R = Utf8Decoder::kReplacement;

// Decodes `bytes`, ASCII passed through as the parser does; a character
// left incomplete at the end counts as cut there.
std::u32string decode(const std::string& bytes) {
  Utf8Decoder d;
  std::u32string out;
  char32_t buf[2];
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (b >= 0x80) {
      out.append(buf, d.feed(b, buf));
    } else {
      out.append(buf, d.interrupt(buf));
      out += char32_t(b);
    }
  }
  out.append(buf, d.interrupt(buf));
  return out;
}

// Unicode's table of well-formed byte sequences, read by position: the
// reference for maximal subparts, written from the table alone.
std::u32string reference_decode(const std::string& s) {
  struct Row {
    int lo, hi;
    std::vector<std::pair<int, int>> next;
  };
  static const std::vector<Row> rows = {
      {0xC2, 0xDF, {{0x80, 0xBF}}},
      {0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}}},
      {0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}}},
      {0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}}},
      {0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
  };
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const int b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out += char32_t(b);
      ++i;
      continue;
    }
    const Row* row = nullptr;
    for (const Row& r : rows) {
      if (b >= r.lo && b <= r.hi) row = &r;
    }
    if (row == nullptr) {
      out += R;
      ++i;
      continue;
    }
    size_t k = 0;
    while (k < row->next.size() && i + 1 + k < s.size()) {
      const int c = static_cast<uint8_t>(s[i + 1 + k]);
      if (c < row->next[k].first || c > row->next[k].second) break;
      ++k;
    }
    if (k < row->next.size()) {
      out += R;  // the maximal subpart: the lead and the k bytes that fit
    } else {
      const int lead_bits = 6 - static_cast<int>(k);  // 2 bytes: 5 bits, 3: 4, 4: 3
      char32_t c = static_cast<char32_t>(b & ((1 << lead_bits) - 1));
      for (size_t j = 0; j < k; ++j) c = c * 64 + (static_cast<uint8_t>(s[i + 1 + j]) - 0x80);
      out += c;
    }
    i += 1 + k;
  }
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
    EXPECT_EQ(reference_decode(c.bytes), c.points) << c.name << " (reference)";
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

TEST(TermUtf8, AgreesWithTheTableOnRandomBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    const std::string s = random_bytes(rng, 1 + rng() % 12);
    ASSERT_EQ(decode(s), reference_decode(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace zelvo::term
