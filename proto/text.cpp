#include "proto/text.h"

#include <cstdint>
#include <cstring>

namespace zelvo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct CharAt {
  size_t len;  // of the character, or of the maximal ill-formed subpart
  bool ok;
};

// The character that starts at `p` (p < end, *p not ASCII). A byte that can
// start no character is a subpart of one byte; otherwise the subpart is the
// lead byte and every continuation byte that still fits its allowed range.
CharAt char_at(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  size_t good = 1;
  while (good < len && p + good < end) {
    unsigned char b = p[good];
    if (b < (good == 1 ? lo : 0x80) || b > (good == 1 ? hi : 0xBF)) break;
    ++good;
  }
  return {good, good == len};
}

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Plain ASCII runs are the common case; check eight bytes at a time.
    while (end - p >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    CharAt ch = char_at(p, end);
    if (!ch.ok) return false;
    p += ch.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  std::string text;
  text.reserve(bytes.size() + 8);
  for (const auto* p = begin; p < end;) {
    if (*p < 0x80) {
      text.push_back(static_cast<char>(*p++));
      continue;
    }
    CharAt ch = char_at(p, end);
    if (ch.ok) {
      text.append(reinterpret_cast<const char*>(p), ch.len);
    } else {
      text.append(kReplacement);
    }
    p += ch.len;
  }
  return text;
}

Status check_c_string(std::string_view text, const char* message) {
  if (text.find('\0') != std::string_view::npos) return Error(message, Error::Kind::InvalidData);
  return ok_status();
}

}  // namespace zelvo
