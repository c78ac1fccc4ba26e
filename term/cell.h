// Cell: one character position of the grid, as the state draws it and the
// renderer reads it back. Sixteen bytes with no padding, so a cell is
// copied, filled and compared as one value: the grid's work is mostly
// moving and filling cells.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zelvo::term {

// A foreground or background colour: the terminal's default, one of the 256
// indexed colours, or a 24-bit one. The kind is kept in the top byte, so the
// default colour is all zeros.
class Color {
 public:
  enum class Kind : uint8_t { kDefault = 0, kIndexed = 1, kRgb = 2 };

  constexpr Color() = default;
  static constexpr Color indexed(uint8_t index) { return Color(uint32_t{1} << 24 | index); }
  static constexpr Color rgb(uint8_t red, uint8_t green, uint8_t blue) {
    return Color(uint32_t{2} << 24 | uint32_t{red} << 16 | uint32_t{green} << 8 | blue);
  }

  constexpr Kind kind() const { return static_cast<Kind>(bits_ >> 24); }
  constexpr uint8_t index() const { return static_cast<uint8_t>(bits_); }
  constexpr uint8_t red() const { return static_cast<uint8_t>(bits_ >> 16); }
  constexpr uint8_t green() const { return static_cast<uint8_t>(bits_ >> 8); }
  constexpr uint8_t blue() const { return static_cast<uint8_t>(bits_); }

  constexpr bool operator==(const Color&) const = default;

 private:
  constexpr explicit Color(uint32_t bits) : bits_(bits) {}
  uint32_t bits_ = 0;
};

enum class Underline : uint8_t { kNone = 0, kSingle = 1, kDouble = 2, kCurly = 3 };

// The rendition a character is drawn with. Every bit of the word is a
// named field, so no bit of it is left undefined.
struct Attrs {
  uint32_t bold : 1 = 0;
  uint32_t faint : 1 = 0;
  uint32_t italic : 1 = 0;
  uint32_t underline : 2 = 0;  // an Underline
  uint32_t blink : 1 = 0;
  uint32_t reverse : 1 = 0;
  uint32_t conceal : 1 = 0;
  uint32_t strike : 1 = 0;
  // Protected from a selective erase (DECSCA): a property of the cell, not
  // of its look, but set from the pen like the others.
  uint32_t protect : 1 = 0;
  uint32_t font : 4 = 0;  // 0 the primary font, 1..9 the alternatives
  uint32_t reserved : 18 = 0;

  bool operator==(const Attrs& other) const { return std::memcmp(this, &other, sizeof other) == 0; }
};

// What the state draws with: every new character and every erased cell
// takes it.
struct Pen {
  Color fg;
  Color bg;
  Attrs attrs;

  bool operator==(const Pen& other) const { return std::memcmp(this, &other, sizeof other) == 0; }
};

// The right half of a wide character: its left half is the cell before,
// which holds the character. Not a code point, so no character drawn can
// be taken for it.
inline constexpr uint32_t kRightHalf = 0xFFFFFFFF;

// The largest code point a cell holds as its character.
inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;

struct Cell {
  // The character's code point, 0 for an erased cell (which keeps the pen
  // it was erased with), or kRightHalf.
  uint32_t ch = 0;
  Pen pen;

  bool right_half() const { return ch == kRightHalf; }
  bool operator==(const Cell& other) const { return std::memcmp(this, &other, sizeof other) == 0; }
};

static_assert(sizeof(Cell) == 16);
static_assert(std::has_unique_object_representations_v<Cell>);
static_assert(std::is_trivially_copyable_v<Cell>);

}  // namespace zelvo::term
