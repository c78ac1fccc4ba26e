// Utf8Decoder: turns the bytes of terminal output from 0x80 up into code
// points, one byte at a time, keeping a character cut by the end of a write
// whole: its state lives on from one write to the next.
//
// The caller hands over only bytes from 0x80 (ASCII needs no decoding) and
// calls `interrupt` when a byte below 0x80 arrives, which ends a character in
// progress. Ill-formed input becomes U+FFFD, one for each maximal subpart (the
// longest start of a well-formed sequence, or a single byte when there is
// none), as Unicode recommends and the web's decoders do: overlong forms
// (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and code points past
// U+10FFFF (F4 90.., F5..FF) are never decoded. So `C3 41` gives U+FFFD 'A',
// `E0 80 80` three U+FFFD, `F0 9F 98` cut by a control one U+FFFD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "term/check.h"

namespace zelvo::term {

namespace detail {

// What a byte from 0x80 means as the first byte of a character: how many
// continuation bytes follow, the bounds of the first of them (Unicode's
// table of well-formed sequences) and the bits the byte gives.
struct Lead {
  uint8_t need;
  uint8_t lower;
  uint8_t upper;
  uint8_t mask;
};

constexpr std::array<Lead, 128> make_leads() {
  std::array<Lead, 128> t{};  // 80..C1 and F5..FF: no lead byte
  for (int b = 0xC2; b <= 0xDF; ++b) t[b - 0x80] = {1, 0x80, 0xBF, 0x1F};
  for (int b = 0xE0; b <= 0xEF; ++b) t[b - 0x80] = {2, 0x80, 0xBF, 0x0F};
  t[0xE0 - 0x80].lower = 0xA0;  // below: overlong
  t[0xED - 0x80].upper = 0x9F;  // above: surrogates
  for (int b = 0xF0; b <= 0xF4; ++b) t[b - 0x80] = {3, 0x80, 0xBF, 0x07};
  t[0xF0 - 0x80].lower = 0x90;  // below: overlong
  t[0xF4 - 0x80].upper = 0x8F;  // above: past U+10FFFF
  return t;
}

inline constexpr std::array<Lead, 128> kLeads = make_leads();

}  // namespace detail

class Utf8Decoder {
 public:
  static constexpr char32_t kReplacement = 0xFFFD;

  // Takes one byte from 0x80 and writes 0, 1 or 2 code points at `out`
  // (two only when the byte breaks a held subpart and is itself no lead
  // byte: then both are U+FFFD). Returns the end of what it wrote; a
  // completed character is always the last point written.
  char32_t* feed(uint8_t byte, char32_t* out) {
    TERM_CHECK(byte >= 0x80);
    if (need_ == 0) return lead(byte, out);
    if (byte >= lower_ && byte <= upper_) {
      point_ = (point_ << 6) | (byte & 0x3F);
      lower_ = 0x80;
      upper_ = 0xBF;
      if (--need_ == 0) *out++ = point_;
      return out;
    }
    // Not a continuation of the held subpart: that subpart is one U+FFFD and
    // the byte starts afresh.
    need_ = 0;
    *out++ = kReplacement;
    return lead(byte, out);
  }

  // A byte below 0x80 arrived: a character in progress ends as one U+FFFD.
  // Writes that point, if any, and returns the end of what it wrote.
  char32_t* interrupt(char32_t* out) {
    if (need_ == 0) return out;
    need_ = 0;
    *out++ = kReplacement;
    return out;
  }

  // Whether a character is in progress.
  bool pending() const { return need_ != 0; }

  // The fast way for the common case: when no character is in progress and
  // the `avail` bytes at `p` (p[0] from 0x80) begin with a whole well-formed
  // character, stores it in `point` and returns its length; otherwise
  // returns 0 and the bytes must go through `feed`.
  size_t whole(const uint8_t* p, size_t avail, char32_t& point) const {
    TERM_CHECK(avail > 0 && p[0] >= 0x80);
    const detail::Lead& l = detail::kLeads[p[0] - 0x80];
    if (need_ != 0 || l.need == 0 || avail <= l.need) return 0;
    if (p[1] < l.lower || p[1] > l.upper) return 0;
    char32_t c = char32_t(p[0] & l.mask) << 6 | (p[1] & 0x3F);
    for (size_t i = 2; i <= l.need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return 0;
      c = c << 6 | (p[i] & 0x3F);
    }
    point = c;
    return l.need + 1u;
  }

 private:
  char32_t* lead(uint8_t byte, char32_t* out) {
    const detail::Lead& l = detail::kLeads[byte - 0x80];
    if (l.need == 0) {
      *out++ = kReplacement;
      return out;
    }
    need_ = l.need;
    lower_ = l.lower;
    upper_ = l.upper;
    point_ = byte & l.mask;
    return out;
  }

  char32_t point_ = 0;
  uint8_t need_ = 0;  // continuation bytes still to come
  uint8_t lower_ = 0x80;
  uint8_t upper_ = 0xBF;
};

// Appends `c` encoded as UTF-8; a value past U+10FFFF (which no decoder
// gives) as U+FFFD.
inline void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace zelvo::term
