#include "term/charsets.h"

#include <array>

namespace zelvo::term {

namespace {

// DEC Special Graphics from 0x60 to 0x7E.
constexpr std::array<char32_t, 31> kDecGraphics = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2A7D, 0x2A7E, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// The SCS final byte of each set, by its value.
constexpr std::array<char, 3> kFinals = {'B', '0', 'A'};

}  // namespace

char32_t map_94(Charset set, char32_t point) {
  switch (set) {
    case Charset::kDecGraphics:
      return point >= 0x60 && point <= 0x7E ? kDecGraphics[point - 0x60] : point;
    case Charset::kBritish:
      return point == '#' ? char32_t{0x00A3} : point;
    case Charset::kAscii:
      break;
  }
  return point;
}

char charset_final(Charset set) { return kFinals[static_cast<size_t>(set)]; }

bool charset_for(uint8_t final_byte, Charset& set) {
  for (size_t i = 0; i < kFinals.size(); ++i) {
    if (kFinals[i] != final_byte) continue;
    set = static_cast<Charset>(i);
    return true;
  }
  return false;
}

}  // namespace zelvo::term
