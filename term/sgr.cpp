#include "term/sgr.h"

namespace zelvo::term {

namespace {

// An extended colour (38, 48) from the values after its introducer at
// `i`: 5;n (indexed) or 2;r;g;b (direct), with ';' or ':' between them.
// The colon form may carry a colour space before r:g:b (2:cs:r:g:b), which
// is skipped. Returns the index of the last value the colour took.
int extended_color(const Params& p, int i, Color& color) {
  if (i + 1 >= p.count) return p.count - 1;
  const int kind = p.raw(i + 1);
  if (kind == 5) {
    if (i + 2 >= p.count) return p.count - 1;
    color = Color::indexed(static_cast<uint8_t>(p.raw(i + 2)));
    return i + 2;
  }
  if (kind != 2) return i + 1;
  int first = i + 2;
  // 2:cs:r:g:b: four sub-values after the 2.
  if (p.is_sub(i + 1) && p.is_sub(first + 3)) ++first;
  if (first + 2 >= p.count) return p.count - 1;
  color = Color::rgb(static_cast<uint8_t>(p.raw(first)), static_cast<uint8_t>(p.raw(first + 1)),
                     static_cast<uint8_t>(p.raw(first + 2)));
  return first + 2;
}

void underline_style(const Params& p, int i, Attrs& a) {
  if (!p.is_sub(i + 1)) {
    a.underline = static_cast<uint32_t>(Underline::kSingle);
    return;
  }
  const int style = p.raw(i + 1);
  if (style <= 3) a.underline = static_cast<uint32_t>(style);
}

// The plain switches: returns false when `v` is none of them.
bool attribute(int v, Attrs& a) {
  switch (v) {
    case 1: a.bold = 1; return true;
    case 2: a.faint = 1; return true;
    case 3: a.italic = 1; return true;
    case 5: a.blink = 1; return true;
    case 7: a.reverse = 1; return true;
    case 8: a.conceal = 1; return true;
    case 9: a.strike = 1; return true;
    case 21: a.underline = static_cast<uint32_t>(Underline::kDouble); return true;
    case 22: a.bold = 0, a.faint = 0; return true;
    case 23: a.italic = 0; return true;
    case 24: a.underline = 0; return true;
    case 25: a.blink = 0; return true;
    case 27: a.reverse = 0; return true;
    case 28: a.conceal = 0; return true;
    case 29: a.strike = 0; return true;
    default: return false;
  }
}

// The basic colours: returns false when `v` is none of them.
bool basic_color(int v, Pen& pen) {
  if (v >= 30 && v <= 37) pen.fg = Color::indexed(static_cast<uint8_t>(v - 30));
  else if (v >= 40 && v <= 47) pen.bg = Color::indexed(static_cast<uint8_t>(v - 40));
  else if (v >= 90 && v <= 97) pen.fg = Color::indexed(static_cast<uint8_t>(v - 90 + 8));
  else if (v >= 100 && v <= 107) pen.bg = Color::indexed(static_cast<uint8_t>(v - 100 + 8));
  else if (v == 39) pen.fg = Color();
  else if (v == 49) pen.bg = Color();
  else return false;
  return true;
}

// One parameter at `i` and what it takes after it; returns the index of
// the last value it took.
int apply_one(const Params& p, int i, Pen& pen) {
  const int v = p.raw(i);
  switch (v) {
    case 0:
      pen = Pen{};
      return i;
    case 4: underline_style(p, i, pen.attrs); return i;
    case 38: return extended_color(p, i, pen.fg);
    case 48: return extended_color(p, i, pen.bg);
    default:
      if (attribute(v, pen.attrs) || basic_color(v, pen)) return i;
      if (v >= 10 && v <= 19) pen.attrs.font = static_cast<uint32_t>(v - 10);
      return i;
  }
}

}  // namespace

void apply_sgr(const Params& p, Pen& pen) {
  for (int i = 0; i < p.count; ++i) {
    i = apply_one(p, i, pen);
    // Sub-values the parameter did not take belong to it all the same.
    while (p.is_sub(i + 1)) ++i;
  }
}

}  // namespace zelvo::term
