// How many cells a code point takes, from Unicode 15's data as Debian's
// utf8proc 2.8 holds it:
//   -1  never drawn: the controls (C0, DEL, C1), surrogates and anything
//       past U+10FFFF;
//    0  joins the cell before it: nonspacing and enclosing marks (Mn, Me),
//       the spacing marks utf8proc counts as zero width (Mc such as
//       U+0903), format characters (Cf: U+200B..U+200F, U+2060, U+FEFF,
//       variation selectors are Mn) but U+00AD SOFT HYPHEN, which takes one,
//       and the line and paragraph separators U+2028/U+2029;
//    2  East Asian Wide and Fullwidth, and emoji with emoji presentation
//       (U+1F600, U+231A; not U+2764 or the regional indicators, which take
//       one);
//    1  everything else, unassigned and private-use code points included.
// ASCII is answered here; the rest asks utf8proc directly: 2 to 5 ns a
// call on code points scattered over CJK, marks and emoji (bench/
// term_bench), cheap enough that a table of our own would only add
// start-up time and memory.
#pragma once

namespace zelvo::term {

int width_outside_ascii(char32_t point);

inline int width(char32_t point) {
  if (point >= 0x20 && point < 0x7F) return 1;
  if (point < 0x20 || point == 0x7F) return -1;
  return width_outside_ascii(point);
}

}  // namespace zelvo::term
