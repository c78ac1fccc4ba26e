// The terminal engine against libvterm's own screen (VtermReference), fed
// the same generated streams, compared cell for cell, with the cursor, the
// pen and the modes, at random points; and cut invariance: a stream fed in
// one write or in random cuts leaves the engine in the same state.
//
// The generator makes text (ASCII, wide characters, marks joined to a
// character), C0 controls, escape and CSI sequences with random parameters,
// and resizes. It leaves out what libvterm 0.1.4 itself gets wrong, each for
// its reason:
//   - a restore (DECRC, 1048, 1049) with nothing saved: libvterm restores a
//     zeroed cursor (black on black, cursor hidden); the engine gives the
//     power-on state. Also a restore after the sets, origin mode or the
//     protection changed since the save (libvterm does not save them; the
//     engine does, as xterm), after a shrinking resize (libvterm restores a
//     position outside its grid), and a save or restore while a wrap is
//     pending (libvterm neither saves the pending wrap nor clears it).
//   - REP of a wide character (libvterm writes past the row: it crashed
//     here) or before anything was printed (it loops forever).
//   - wide characters in insert mode (libvterm shifts the row by one column
//     for a character of two) and on rows narrower than four columns
//     (libvterm writes past a one-column row).
//   - a mark that does not follow its character in the same run of text:
//     libvterm draws it alone, or joins it to the wrong cell, depending on
//     how its decoder split the input.
//   - code points whose width utf8proc and libvterm's own table disagree on
//     (probed at start, see Widths).
//   - wide characters once protection (DECSCA) was used: libvterm protects
//     only the left half of a wide character, and its right half keeps the
//     protection of what it was drawn over, so a selective erase splits it.
//   - ASCII after other text in one run while a set other than ASCII may
//     be in use: libvterm maps a run through GL's set only when the run
//     begins with ASCII, and decodes the rest of a run that begins
//     otherwise as UTF-8, unmapped.
//   - RIS on the alternate screen (libvterm's state resets, its screen stays
//     on the alternate buffer); RIS is sent with the screen-wide modes libvterm
//     does not reset (reverse, mouse) reset before it.
//   - line attributes (DECDWL, DECDHL, DECSWL) where anything scrolls:
//     libvterm leaves a row's attribute behind on the rows a scroll brings
//     in (the engine clears them, as xterm), keeps one set for both screens
//     and does not move them with the rows a shrink scrolls. They have
//     streams of their own, on a screen that never scrolls, each followed by
//     a CSI sequence that does nothing (libvterm clamps a cursor left past
//     the end of a row made double-width only at its next CSI sequence; the
//     engine at once).
//   - DECSTR (libvterm 0.1.4 ignores it), CSI t (it resizes libvterm),
//     DCS and OSC strings, C1 controls, more than 16 parameters, an SGR
//     colour with a colour space (38:2:cs:r:g:b), SM/RM with more than one
//     mode (libvterm takes the first only).
//   - DECSLRM with a left margin past the edge and no right one (libvterm
//     keeps it, an empty region where nothing scrolls; the engine resets
//     the margins, as for any region that holds nothing).
//   - resizes that leave a margin past the new edge or the cursor above the
//     top row (libvterm keeps both and writes outside its grid).
//
// Compared: every cell's characters, width and rendition (bold, italic,
// blink, reverse, strike, underline, font, colours), the cursor's place,
// the pen, the alternate screen, cursor visibility, reverse video, mouse
// tracking, and the DEC modes libvterm answers DECRQM for (1 6 7 69 1005
// 1006 1015 2004). Not compared, as libvterm 0.1.4 has none of them or no
// way to read them: faint, conceal, protection, the pending wrap, insert
// and new line modes, keypad, focus events, the character sets, the tab
// stops and the margins (the margins it would report through DECRQSS, but
// the ST ending the query leaves it holding a backslash as the character
// REP repeats); they show in the cells that later output draws.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "term/state.h"
#include "term/width.h"
#include "tests/support/term_state_compare.h"
#include "tests/support/vterm_reference.h"

namespace zelvo::term {
namespace {

using testing::VtAttrs;
using testing::VtCell;
using testing::VtColor;
using testing::VtermReference;

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// The non-ASCII code points the generator draws from, each kept only when
// libvterm gives it the width utf8proc does (asked once).
struct Widths {
  std::vector<char32_t> narrow, wide, marks;
  std::vector<char32_t> excluded;

  Widths() {
    const char32_t kNarrow[] = {0xE9, 0xF1, 0x3B1, 0x416, 0x2500, 0xA3, 0x20AC, 0x2764};
    const char32_t kWide[] = {0x4E00, 0x3042, 0xFF21, 0xAC00, 0x1F600, 0x231A, 0x1F1E6};
    const char32_t kMarks[] = {0x301, 0x308, 0x327, 0x20D7, 0x302A, 0x3099, 0x200B, 0xFE0F, 0x93C};
    for (char32_t c : kNarrow) keep(c, 1, narrow);
    for (char32_t c : kWide) keep(c, 2, wide);
    for (char32_t c : kMarks) keep(c, 0, marks);
  }

  void keep(char32_t c, int expected, std::vector<char32_t>& into) {
    VtermReference vt(2, 10);
    // A mark goes after a character it can join.
    vt.feed(expected == 0 ? utf8(0xE9) + utf8(c) : utf8(c));
    const bool joined = vt.cell(0, 0).count == 2;
    const int got = expected == 0 ? (joined && vt.cursor_col() == 1 ? 0 : -1) : vt.cursor_col();
    if (got == expected && width(c) == expected) {
      into.push_back(c);
    } else {
      excluded.push_back(c);
    }
  }
};

const Widths& widths() {
  static const Widths w;
  return w;
}

// What the generator keeps of the state it has made, to leave out what the
// header lists.
struct Track {
  int rows = 0, cols = 0;
  bool printed = false, last_wide = false;
  bool saved = false, save_dirty = false;
  bool insert = false, lrmm = false, alt = false;
  bool sets_designated = false, protect = false;
};

class Generator {
 public:
  Generator(uint32_t seed, int rows, int cols) : rng_(seed) { t_.rows = rows, t_.cols = cols; }

  int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool one_in(int n) { return below(n) == 0; }
  Track& track() { return t_; }

  std::string param() {
    switch (below(8)) {
      case 0: return "";
      case 1: return "0";
      case 2: return std::to_string(below(300));
      case 3: return "65535";
      default: return std::to_string(1 + below(12));
    }
  }

  std::string text() {
    std::string out;
    const int n = 1 + below(12);
    // Once a set may be designated, a run is all ASCII or none of it.
    const int only = t_.sets_designated ? 1 + below(2) : 0;
    for (int i = 0; i < n; ++i) {
      int kind = below(10);
      if (only == 1) kind = 2;
      const bool wide_ok = !t_.insert && !t_.protect && t_.cols >= 4;
      if (only == 2) kind = wide_ok ? below(2) : 1;
      const Widths& w = widths();
      if (kind == 0 && wide_ok) {
        out += utf8(w.wide[static_cast<size_t>(below(static_cast<int>(w.wide.size())))]);
        t_.last_wide = true;
      } else if (kind == 1 && !w.narrow.empty()) {
        out += utf8(w.narrow[static_cast<size_t>(below(static_cast<int>(w.narrow.size())))]);
        t_.last_wide = false;
        // Marks only right after a character of their own run.
        for (int m = below(3); m > 0 && !w.marks.empty(); --m) {
          out += utf8(w.marks[static_cast<size_t>(below(static_cast<int>(w.marks.size())))]);
        }
      } else {
        out += static_cast<char>('a' + below(26));
        t_.last_wide = false;
      }
    }
    t_.printed = true;
    return out;
  }

  std::string sgr() {
    static const char* const kParts[] = {"0", "1", "3", "4", "5", "7", "9", "21", "22", "23", "24", "25", "27",
                                         "29", "4:0", "4:1", "4:2", "4:3", "31", "42", "39", "49", "95", "104",
                                         "12", "10", "38;5;200", "48;5;17", "38:5:3", "38;2;1;2;3",
                                         "48:2:200:100:0", "2", "8", "28"};
    std::string out = "\x1b[";
    const int n = below(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ';';
      out += kParts[below(static_cast<int>(std::size(kParts)))];
    }
    return out + "m";
  }

  std::string csi() {
    static const char kMoves[] = "ABCDEFGHIZ`adefjk@PLMSTXJKg";
    const char f = kMoves[below(static_cast<int>(sizeof kMoves - 1))];
    if (f == 'H' || f == 'f') return "\x1b[" + param() + ";" + param() + f;
    return "\x1b[" + param() + f;
  }

  std::string mode(Terminal& engine) {
    static const int kModes[] = {1, 5, 6, 7, 25, 69, 1000, 1002, 1003, 1005, 1006, 1015, 2004, 1004, 47, 12};
    const bool on = one_in(2);
    switch (below(6)) {
      case 0:
        t_.insert = on;
        return on ? "\x1b[4h" : "\x1b[4l";
      case 1:
        return on ? "\x1b[20h" : "\x1b[20l";
      case 2: return alt_switch(engine, on);
      case 3: return save_restore(engine, on, on ? "\x1b[?1048h" : "\x1b[?1048l");
      default: break;
    }
    const int m = kModes[below(static_cast<int>(std::size(kModes)))];
    if (m == 69) t_.lrmm = on;
    if (m == 6) t_.save_dirty = true;
    return fmt::format("\x1b[?{}{}", m, on ? 'h' : 'l');
  }

  std::string alt_switch(Terminal& engine, bool on) {
    if (one_in(2)) {
      t_.alt = on;
      return on ? "\x1b[?1047h" : "\x1b[?1047l";
    }
    const std::string s = save_restore(engine, on, on ? "\x1b[?1049h" : "\x1b[?1049l");
    if (!s.empty()) t_.alt = on;
    return s;
  }

  std::string save_restore(Terminal& engine, bool save, std::string seq) {
    if (engine.cursor().pending_wrap) return "";
    if (save) {
      t_.saved = true;
      t_.save_dirty = false;
      return seq;
    }
    if (!t_.saved || t_.save_dirty) return "";
    return seq;
  }

  std::string esc(Terminal& engine) {
    switch (below(12)) {
      case 0: {
        const bool save = one_in(2);
        return save_restore(engine, save, save ? "\x1b" "7" : "\x1b" "8");
      }
      case 1:
        t_.save_dirty = t_.sets_designated = true;
        return fmt::format("\x1b{}{}", "()*+"[below(4)], "B0A"[below(3)]);
      case 2: t_.save_dirty = true; return std::string(1, "\x0e\x0f"[below(2)]);
      case 3: t_.save_dirty = true; return one_in(2) ? "\x1bn" : "\x1bo";
      case 4: t_.save_dirty = true; return std::string(one_in(2) ? "\x1bN" : "\x1bO") + static_cast<char>('`' + below(31));
      case 5: return std::string("\x1b") + "DEMH=>"[below(6)];
      case 6:
        if (t_.alt) return "";
        t_ = Track{t_.rows, t_.cols, t_.printed, t_.last_wide};
        return "\x1b[?5l\x1b[?1000l\x1b[?1006l\x1b" "c";
      case 7: return "\x1b#8";
      case 8: {
        const int p = below(3);
        t_.save_dirty = true;
        t_.protect = t_.protect || p == 1;
        return fmt::format("\x1b[{}\"q", p);
      }
      case 9: return fmt::format("\x1b[{};{}r", param(), param());
      case 10: {
        const std::string left = param(), right = param();
        // A left margin past the edge with no right one: libvterm keeps an
        // empty region.
        if (!t_.lrmm || (right.empty() && !left.empty() && std::stoi(left) > t_.cols)) return "";
        return fmt::format("\x1b[{};{}s", left, right);
      }
      default: return fmt::format("\x1b[{}'{}", param(), one_in(2) ? '}' : '~');
    }
  }

  std::string token(Terminal& engine) {
    switch (below(14)) {
      case 0: case 1: case 2: case 3: return text();
      case 4: return std::string(1, "\b\t\n\r\x0b\x0c\x07"[below(7)]);
      case 5: case 6: return csi();
      case 7: return sgr();
      case 8: return mode(engine);
      case 9: case 10: return esc(engine);
      case 11:
        if (!t_.printed || t_.last_wide) return "";
        return "\x1b[" + param() + "b";
      case 12: return fmt::format("\x1b[?{}{}", below(3), one_in(2) ? 'J' : 'K');
      default: return fmt::format("\x1b[{}{}", below(4), one_in(2) ? 'J' : 'K');
    }
  }

  // Line attributes, on a screen that never scrolls (libvterm keeps them
  // right only there): text starts on a row at least two above the bottom
  // in runs too short to wrap twice, no margins, no line feeds.
  std::string line_token() {
    static const char kMoves[] = "ABCDGHJKXP@`adEF";
    switch (below(9)) {
      case 0: case 1: case 2:
        return fmt::format("\x1b[{};{}H", 1 + below(t_.rows - 2), 1 + below(t_.cols)) + text();
      case 3:
        // libvterm clamps a cursor left past the end of a row made
        // double-width at its next CSI sequence only: one that does nothing
        // else follows.
        return std::string("\x1b#") + "3456"[below(4)] + "\x1b[?12h";
      case 4: return one_in(4) ? "\x1b#8" : sgr();
      case 5: return fmt::format("\x1b[{}{}", param(), kMoves[below(static_cast<int>(sizeof kMoves - 1))]);
      case 6: return fmt::format("\x1b[{}{}{}", one_in(3) ? "?" : "", below(3), one_in(2) ? 'J' : 'K');
      case 7: return t_.printed && !t_.last_wide ? "\x1b[" + param() + "b" : "";
      default: return std::string(1, "\b\t\r\x07"[below(4)]);
    }
  }

 private:
  std::mt19937 rng_;
  Track t_;
};

Color color_of(const VtColor& c) {
  switch (c.kind) {
    case VtColor::kIndexed: return Color::indexed(c.index);
    case VtColor::kRgb: return Color::rgb(c.red, c.green, c.blue);
    default: return Color();
  }
}

std::string attrs_difference(const VtAttrs& a, const Pen& pen) {
  const Attrs& b = pen.attrs;
  std::string d;
  if (a.bold != (b.bold != 0)) d += " bold";
  if (a.italic != (b.italic != 0)) d += " italic";
  if (a.blink != (b.blink != 0)) d += " blink";
  if (a.reverse != (b.reverse != 0)) d += " reverse";
  if (a.strike != (b.strike != 0)) d += " strike";
  if (a.underline != static_cast<int>(b.underline)) d += " underline";
  if (a.font != static_cast<int>(b.font)) d += " font";
  if (!(color_of(a.fg) == pen.fg)) d += " fg";
  if (!(color_of(a.bg) == pen.bg)) d += " bg";
  return d;
}

std::string row_text(VtermReference& vt, int row) {
  std::string out;
  for (int col = 0; col < vt.cols(); ++col) {
    const VtCell c = vt.cell(row, col);
    out += c.right_half ? "<" : c.count == 0 ? "." : c.chars[0] < 0x80 ? std::string(1, static_cast<char>(c.chars[0])) : "?";
  }
  return out;
}

// Everything the two show, as the first difference found, or "".
std::string compare(const Terminal& engine, VtermReference& vt, std::string& log) {
  const Grid& grid = engine.grid();
  for (int row = 0; row < engine.rows(); ++row) {
    for (int col = 0; col < engine.cols(); ++col) {
      const VtCell want = vt.cell(row, col);
      const Cell got = grid.cell(row, col);
      // Made only for a difference: the row's text reads the whole row.
      auto where = [&] { return fmt::format("cell {},{} (row: {}): ", row, col, row_text(vt, row)); };
      if (want.right_half != got.right_half()) return where() + "right half";
      if (want.right_half) continue;
      std::vector<uint32_t> chars;
      if (got.ch != 0) chars.push_back(got.ch);
      for (uint32_t m : grid.marks(row, col)) chars.push_back(m);
      if (std::vector<uint32_t>(want.chars, want.chars + want.count) != chars) {
        return where() + fmt::format("chars {:x} vs {:x}", fmt::join(want.chars, want.chars + want.count, ","),
                                     fmt::join(chars, ","));
      }
      const std::string d = attrs_difference(want.attrs, got.pen);
      if (!d.empty()) return where() + d;
    }
  }
  if (vt.cursor_row() != engine.cursor().row || vt.cursor_col() != engine.cursor().col) {
    return fmt::format("cursor {},{} vs {},{}", vt.cursor_row(), vt.cursor_col(), engine.cursor().row,
                       engine.cursor().col);
  }
  const std::string pen = attrs_difference(vt.pen(), engine.pen());
  if (!pen.empty()) return "pen" + pen;
  const Modes& m = engine.modes();
  if (vt.alternate_screen() != m.alternate_screen) return "alternate screen";
  if (vt.cursor_visible() != m.cursor_visible) return "cursor visible";
  if (vt.reverse() != m.reverse) return "reverse";
  if (vt.mouse() != static_cast<int>(m.mouse)) return "mouse";
  const std::pair<int, bool> kModes[] = {{1, m.cursor_keys},       {6, m.origin},
                                         {7, m.autowrap},          {69, m.left_right_margins},
                                         {1005, m.mouse_encoding == MouseEncoding::kUtf8},
                                         {1006, m.mouse_encoding == MouseEncoding::kSgr},
                                         {1015, m.mouse_encoding == MouseEncoding::kUrxvt},
                                         {2004, m.bracketed_paste}};
  // A DECRQM is a CSI sequence: libvterm clamps its cursor after it, into
  // the margins in origin mode, where CR or text may have left it outside.
  // Asked only where that changes nothing.
  const Margins& g = engine.margins();
  const Cursor& c = engine.cursor();
  const int left = m.left_right_margins ? g.left : 0;
  const int right = m.left_right_margins ? g.right : engine.cols();
  if (m.origin && (c.row < g.top || c.row >= g.bottom || c.col < left || c.col >= right)) return "";
  log += "¤";  // where the stream was asked
  for (const auto& [mode, on] : kModes) {
    if (vt.dec_mode(mode) != (on ? 1 : 0)) return fmt::format("mode {}", mode);
  }
  return "";
}

// Whether libvterm's shrink would put its cursor above the top row.
bool cursor_lost_by_shrink(VtermReference& vt, int new_rows) {
  if (vt.alternate_screen() || new_rows >= vt.rows()) return false;
  int row = vt.rows() - 1;
  for (; row >= new_rows; --row) {
    if (row == vt.cursor_row()) break;
    bool blank = true;
    for (int col = 0; col < vt.cols() && blank; ++col) {
      const VtCell c = vt.cell(row, col);
      blank = c.count == 0 && !c.right_half;
    }
    if (!blank) break;
  }
  const int up = row + 1 - new_rows;
  return up > 0 && vt.cursor_row() - up < 0;
}

std::string resize_token(Generator& gen, Terminal& engine, VtermReference& vt) {
  const int rows = 1 + gen.below(30);
  const int cols = 1 + gen.below(90);
  const Margins& m = engine.margins();
  if (m.top >= rows || m.left >= cols) return "";
  if (cursor_lost_by_shrink(vt, rows)) return "";
  Track& t = gen.track();
  if (rows < engine.rows() || cols < engine.cols()) t.saved = false;
  t.rows = rows;
  t.cols = cols;
  engine.resize(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
  vt.resize(rows, cols);
  return "resize";
}

// 300 streams, or ZELVO_TERM_SEEDS of them (more, locally).
uint32_t seeds() {
  const char* env = std::getenv("ZELVO_TERM_SEEDS");
  return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 300;
}

void run_seed(uint32_t seed, bool line_attributes) {
  const int rows = line_attributes ? 10 + static_cast<int>(seed % 20) : 4 + static_cast<int>(seed % 20);
  const int cols = line_attributes ? 40 + static_cast<int>(seed * 7 % 80) : 5 + static_cast<int>(seed * 7 % 80);
  Generator gen(seed, rows, cols);
  Terminal engine(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
  VtermReference vt(rows, cols);
  std::string log;
  for (int step = 0; step < 300; ++step) {
    std::string token;
    if (!line_attributes && gen.one_in(40)) {
      if (!resize_token(gen, engine, vt).empty()) log += fmt::format("<resize {}x{}>", engine.rows(), engine.cols());
    } else {
      token = line_attributes ? gen.line_token() : gen.token(engine);
      engine.feed(reinterpret_cast<const uint8_t*>(token.data()), token.size());
      vt.feed(token);
      log += token + "¦";
    }
    engine.check_invariants();
    if (gen.one_in(10) || step == 299) {
      const std::string difference = compare(engine, vt, log);
      ASSERT_EQ(difference, "") << "seed " << seed << " step " << step << "\nstream: " << fmt::format("{:?}", log);
    }
  }
}

TEST(TermDifferential, AgreesWithLibvtermOnGeneratedStreams) {
  const Widths& w = widths();
  ASSERT_FALSE(w.wide.empty());
  ASSERT_FALSE(w.marks.empty());
  for (uint32_t seed = 1; seed <= seeds(); ++seed) {
    run_seed(seed, false);
    if (HasFatalFailure()) return;
  }
}

TEST(TermDifferential, AgreesWithLibvtermOnLineAttributes) {
  for (uint32_t seed = 1; seed <= seeds() / 3; ++seed) {
    run_seed(seed, true);
    if (HasFatalFailure()) return;
  }
}

// The same bytes in one write and cut at random places (any position, in
// the middle of a character or a sequence too) leave the same state.
void expect_cut_invariant(const std::string& bytes, uint16_t rows, uint16_t cols, uint32_t seed) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  Terminal whole(rows, cols);
  whole.feed(data, bytes.size());
  whole.check_invariants();
  std::mt19937 rng(seed);
  for (int round = 0; round < 3; ++round) {
    Terminal cut(rows, cols);
    size_t at = 0;
    while (at < bytes.size()) {
      // Mostly short pieces, so every position is a cut in some round.
      const size_t piece = std::min<size_t>(bytes.size() - at, rng() % 4 == 0 ? rng() % 64 : rng() % 4);
      cut.feed(data + at, piece);
      at += piece;
    }
    cut.check_invariants();
    ASSERT_EQ(testing::state_difference(whole, cut), "") << "seed " << seed << " round " << round;
  }
}

TEST(TermDifferential, CutInvariantOnGeneratedStreams) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    Generator gen(seed, 4 + static_cast<int>(seed % 20), 5 + static_cast<int>(seed * 7 % 80));
    Terminal probe(static_cast<uint16_t>(gen.track().rows), static_cast<uint16_t>(gen.track().cols));
    std::string bytes;
    for (int step = 0; step < 300; ++step) {
      const std::string token = gen.token(probe);
      probe.feed(reinterpret_cast<const uint8_t*>(token.data()), token.size());
      bytes += token;
    }
    expect_cut_invariant(bytes, static_cast<uint16_t>(gen.track().rows), static_cast<uint16_t>(gen.track().cols),
                         seed);
    if (HasFatalFailure()) return;
  }
}

TEST(TermDifferential, CutInvariantOnRandomBytes) {
  // Bytes weighted towards what makes sequences: ESC, CSI parameters,
  // finals, controls, UTF-8 leads and continuations.
  const std::string kAlphabet = std::string("\x1b\x1b\x1b[[[;;:0123456789?#()*+\"'$!") +
                                "ABCDEFGHIJKLMPSTXZ`abdefghlmnqrsu@78=>cDEHMNO" + "\x07\b\t\n\r\x0e\x0f\x18\x1a" +
                                "\xc3\xa9\xe4\xb8\x80\xcc\x81\xf0\x9f\x98\x80\xc2\x9b\x90\x9d\x9c\xff";
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    std::string bytes(2000, '\0');
    for (char& c : bytes) {
      c = rng() % 8 == 0 ? static_cast<char>(rng()) : kAlphabet[rng() % kAlphabet.size()];
    }
    expect_cut_invariant(bytes, static_cast<uint16_t>(1 + seed % 30), static_cast<uint16_t>(1 + seed * 13 % 100),
                         seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zelvo::term
