// The terminal state, behaviour by behaviour: each case a stream of bytes
// and the screen, cursor or pen it must leave, written out by hand. What
// libvterm does is judged at large by term_differential_test; these cases
// pin the edges and the places where the engine does what libvterm gets
// wrong.
#include "term/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/alloc_probe.h"
#include "tests/support/term_state_compare.h"

namespace zelvo::term {
namespace {

void feed(Terminal& t, const std::string& bytes) {
  t.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  t.check_invariants();
}

std::string fmt_hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// A row as text: '.' an erased cell, '<' a right half, ASCII as itself,
// anything else as {hex} with its marks.
std::string row_text(const Terminal& t, int row) {
  std::string out;
  for (int col = 0; col < t.cols(); ++col) {
    const Cell c = t.grid().cell(row, col);
    const auto marks = t.grid().marks(row, col);
    if (c.ch == 0) {
      out += '.';
    } else if (c.right_half()) {
      out += '<';
    } else if (c.ch < 0x80 && marks.empty()) {
      out += static_cast<char>(c.ch);
    } else {
      out += "{" + fmt_hex(c.ch);
      for (uint32_t m : marks) out += "+" + fmt_hex(m);
      out += "}";
    }
  }
  return out;
}

std::vector<std::string> screen(const Terminal& t) {
  std::vector<std::string> rows;
  for (int row = 0; row < t.rows(); ++row) rows.push_back(row_text(t, row));
  return rows;
}

struct ScreenCase {
  const char* name;
  int rows, cols;
  std::string input;
  std::vector<std::string> expected;
  Cursor cursor;
};

void check(const ScreenCase& c) {
  Terminal t(static_cast<uint16_t>(c.rows), static_cast<uint16_t>(c.cols));
  feed(t, c.input);
  EXPECT_EQ(screen(t), c.expected) << c.name;
  EXPECT_EQ(t.cursor().row, c.cursor.row) << c.name;
  EXPECT_EQ(t.cursor().col, c.cursor.col) << c.name;
  EXPECT_EQ(t.cursor().pending_wrap, c.cursor.pending_wrap) << c.name;
}

TEST(TermState, PrintsAndWraps) {
  const ScreenCase cases[] = {
      {"a full row leaves a wrap pending", 2, 5, "abcde", {"abcde", "....."}, {0, 4, true}},
      {"the next character wraps", 2, 5, "abcdef", {"abcde", "f...."}, {1, 1, false}},
      {"a pending wrap at the bottom scrolls", 2, 3, "abcdefg", {"def", "g.."}, {1, 1, false}},
      {"autowrap off overwrites the last column", 2, 5, "\x1b[?7labcdefg", {"abcdg", "....."}, {0, 4, false}},
      {"a wide character that fits ends the row", 2, 5, "abc\xe4\xb8\x80", {"abc{4E00}<", "....."}, {0, 3, true}},
      {"a wide character at the last column wraps first", 2, 5, "abcd\xe4\xb8\x80",
       {"abcd.", "{4E00}<..."}, {1, 2, false}},
      {"a mark joins the character before it", 1, 5, "e\xcc\x81x", {"{65+301}x..."}, {0, 2, false}},
      {"a mark joins at a pending wrap", 2, 3, "abc\xcc\x81", {"ab{63+301}", "..."}, {0, 2, true}},
      {"a mark after the cursor moved has nothing to join", 1, 5, "e\x1b[C\xcc\x81", {"e...."}, {0, 2, false}},
      {"marks past the cell's bound are dropped", 1, 3,
       "e\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86\xcc\x87", {"{65+301+302+303+304+305}.."}, {0, 1, false}},
      {"a lone mark at the start is dropped", 1, 3, "\xcc\x81x", {"x.."}, {0, 1, false}},
      {"insert mode shifts the row", 1, 5, "abc\r\x1b[4hXY", {"XYabc"}, {0, 2, false}},
      {"DEC graphics in G0", 1, 4, "\x1b(0qx\x1b(Bq", {"{2500}{2502}q."}, {0, 3, false}},
      {"shift out to G1", 1, 4, "\x1b)0a\x0eq\x0fq", {"a{2500}q."}, {0, 3, false}},
      {"a single shift maps one character", 1, 4, "\x1b*0\x1bNqq", {"{2500}q.."}, {0, 2, false}},
      {"the British set", 1, 2, "\x1b(A#", {"{A3}."}, {0, 1, false}},
      {"line feed, and new line mode", 3, 3, "a\nb\x1b[20h\nc", {"a..", ".b.", "c.."}, {2, 1, false}},
      {"backspace stops at the first column", 1, 3, "\b\bab\b\bc", {"cb."}, {0, 1, false}},
  };
  for (const ScreenCase& c : cases) check(c);
}

TEST(TermState, RepeatsTheLastCharacterWithinTheRow) {
  const ScreenCase cases[] = {
      {"a count", 1, 8, "ab\x1b[3b", {"abbbb..."}, {0, 5, false}},
      {"a huge count stops at the row's end", 2, 6, "x\x1b[65535b", {"xxxxxx", "......"}, {0, 5, true}},
      {"nothing printed yet", 1, 4, "\x1b[5b", {"...."}, {0, 0, false}},
      {"a wide character never past the row", 1, 7, "\xe4\xb8\x80\x1b[9b",
       {"{4E00}<{4E00}<{4E00}<."}, {0, 6, true}},
      {"past the right margin, clamped into it in origin mode", 1, 20, "\x1b[?69h\x1b[3;8s\x1b[?6hab\x1b[11b",
       {"..abbbbbbbbbbbb....."}, {0, 7, false}},
      {"with its marks, a wrap left pending when the next would not fit", 1, 4, "e\xcc\x81\x1b[2b",
       {"{65+301}{65+301}{65+301}."}, {0, 3, true}},
  };
  for (const ScreenCase& c : cases) check(c);
}

TEST(TermState, EditsAndErases) {
  const std::string rows = "11111\r\n22222\r\n33333\r\n44444\r\n55555";
  const ScreenCase cases[] = {
      {"ED below", 3, 3, "abcdefghi\x1b[2;2H\x1b[J", {"abc", "d..", "..."}, {1, 1, false}},
      {"ED above", 3, 3, "abcdefghi\x1b[2;2H\x1b[1J", {"...", "..f", "ghi"}, {1, 1, false}},
      {"EL both ways", 2, 4, "abcd\r\nefgh\x1b[1;2H\x1b[K\x1b[2;3H\x1b[1K", {"a...", "...h"}, {1, 2, false}},
      {"ECH with a huge count", 1, 5, "abcde\x1b[2G\x1b[65535X", {"a...."}, {0, 1, false}},
      {"ICH and DCH", 1, 6, "abcdef\x1b[2G\x1b[2@\x1b[5G\x1b[P", {"a..bd."}, {0, 4, false}},
      {"IL with a huge count", 5, 5, rows + "\x1b[2H\x1b[65535L", {"11111", ".....", ".....", ".....", "....."},
       {1, 0, false}},
      {"DL inside the margins", 5, 5, rows + "\x1b[2;4r\x1b[2H\x1b[M", {"11111", "33333", "44444", ".....", "55555"},
       {1, 0, false}},
      {"SU and SD", 5, 5, rows + "\x1b[2S\x1b[T", {".....", "33333", "44444", "55555", "....."}, {4, 4, true}},
      {"a line feed at the bottom margin", 5, 5, rows + "\x1b[2;4r\x1b[4H\n",
       {"11111", "33333", "44444", ".....", "55555"}, {3, 0, false}},
      {"RI at the top margin", 5, 5, rows + "\x1b[2;4r\x1b[2H\x1bM",
       {"11111", ".....", "22222", "33333", "55555"}, {1, 0, false}},
      {"IL inside left/right margins", 3, 6, "aaaaaa\r\nbbbbbb\r\ncccccc\x1b[?69h\x1b[2;4s\x1b[1;2H\x1b[L",
       {"a...aa", "baaabb", "cbbbcc"}, {0, 1, false}},
      {"DECSLRM needs DECLRMM", 2, 4, "\x1b[2;3sabcd\x1b[1;1H\x1b[L", {"....", "abcd"}, {0, 0, false}},
      {"DECIC and DECDC", 2, 4, "abcd\r\nefgh\x1b[1;2H\x1b[1'}\x1b[2;4H\x1b[1'~",
       {"a.b.", "e.f."}, {1, 3, false}},
      {"selective erase spares protected cells", 1, 6, "\x1b[1\"qAB\x1b[0\"qCD\x1b[?2K", {"AB...."}, {0, 4, false}},
      {"a selective erase again sees what was drawn since", 1, 4, "ab\x1b[?2Kcd\x1b[?2K", {"...."}, {0, 3, true}},
      {"a plain erase takes them too", 1, 6, "\x1b[1\"qAB\x1b[0\"qCD\x1b[2K", {"......"}, {0, 4, false}},
      {"DECALN", 2, 3, "ab\x1b#8", {"EEE", "EEE"}, {0, 2, false}},
  };
  for (const ScreenCase& c : cases) check(c);
}

TEST(TermState, MovesTheCursorInsideMarginsAndOriginMode) {
  const ScreenCase cases[] = {
      {"origin mode homes to the region", 5, 5, "\x1b[2;4r\x1b[?6hX", {".....", "X....", ".....", ".....", "....."},
       {1, 1, false}},
      {"positions are clamped to the region", 5, 5, "\x1b[2;4r\x1b[?6h\x1b[10;10HY",
       {".....", ".....", ".....", "....Y", "....."}, {3, 4, true}},
      {"left/right margins bound positions in origin mode, not text", 3, 6, "\x1b[?69h\x1b[3;4s\x1b[?6h\x1b[1;1HZ\x1b[1;9HW",
       {"..ZW..", "......", "......"}, {0, 4, false}},
      {"huge moves stop at the edges", 4, 4, "\x1b[65535B\x1b[65535CX", {"....", "....", "....", "...X"},
       {3, 3, true}},
      {"CUP with zeros is home", 3, 3, "\x1b[2;2H\x1b[0;0HX", {"X..", "...", "..."}, {0, 1, false}},
      {"a cursor move clears a pending wrap", 2, 3, "abc\x1b[1;3HX", {"abX", "..."}, {0, 2, true}},
      {"DECSTBM homes the cursor", 3, 3, "abc\x1b[2;3rX", {"Xbc", "...", "..."}, {0, 1, false}},
      {"an inverted region resets the margins", 3, 3, "\x1b[3;2r\x1b[3H\nX", {"...", "...", "X.."},
       {2, 1, false}},
  };
  for (const ScreenCase& c : cases) check(c);
}

TEST(TermState, KeepsTabStops) {
  const ScreenCase cases[] = {
      {"every eight by default", 1, 20, "\tA\tB", {"........A.......B..."}, {0, 17, false}},
      {"HTS and TBC", 1, 12, "\x1b[3g\x1b[5G\x1bH\x1b[1G\tA\tB", {"....A......B"}, {0, 11, true}},
      {"TBC 0 clears one", 1, 20, "\x1b[9G\x1b[g\x1b[1G\tA", {"................A..."}, {0, 17, false}},
      {"CHT and CBT with huge counts", 1, 20, "\x1b[65535IA\x1b[65535ZB", {"B..................A"}, {0, 1, false}},
  };
  for (const ScreenCase& c : cases) check(c);
}

TEST(TermState, RestoresTheSavedCursor) {
  const ScreenCase cases[] = {
      {"nothing saved: the power-on state", 2, 3, "\x1b[1m\x1b[2;3H\x1b" "8X", {"X..", "..."}, {0, 1, false}},
      {"position and sets", 2, 3, "\x1b(0\x1b[2;2H\x1b" "7\x1b(B\x1b[H\x1b" "8q", {"...", ".{2500}."},
       {1, 2, false}},
      {"a pending wrap", 2, 3, "abc\x1b" "7\x1b[H\x1b" "8d", {"abc", "d.."}, {1, 1, false}},
      {"1048 like DECSC", 2, 3, "\x1b[2;2H\x1b[?1048h\x1b[H\x1b[?1048lZ", {"...", ".Z."}, {1, 2, false}},
  };
  for (const ScreenCase& c : cases) check(c);

  Terminal t(3, 3);
  feed(t, "\x1b[31m\x1b[?25l\x1b" "8");
  EXPECT_EQ(t.pen(), Pen{});
  EXPECT_TRUE(t.modes().cursor_visible);
  EXPECT_EQ(t.saved(), nullptr);

  // A position saved before a shrink comes back inside the grid.
  Terminal shrunk(10, 10);
  feed(shrunk, "\x1b[8;9H\x1b" "7");
  shrunk.resize(4, 5);
  feed(shrunk, "\x1b" "8");
  EXPECT_EQ(shrunk.cursor(), (Cursor{3, 4, false}));
}

TEST(TermState, SwitchesToTheAlternateScreen) {
  Terminal t(2, 4);
  feed(t, "ab\x1b[41m\x1b[?1049hX");
  EXPECT_TRUE(t.modes().alternate_screen);
  EXPECT_EQ(screen(t), (std::vector<std::string>{"..X.", "...."}));
  EXPECT_EQ(t.grid().cell(1, 3).pen.bg, Color::indexed(1));  // erased with the pen
  feed(t, "\x1b[?1049lY");
  EXPECT_FALSE(t.modes().alternate_screen);
  EXPECT_EQ(screen(t), (std::vector<std::string>{"abY.", "...."}));
  feed(t, "\x1b[?47h");
  EXPECT_FALSE(t.modes().alternate_screen);
}

TEST(TermState, SetsThePen) {
  struct Case {
    std::string input;
    Pen expected;
  };
  auto attrs = [](auto set) {
    Pen p;
    set(p.attrs);
    return p;
  };
  auto colors = [](Color fg, Color bg) {
    Pen p;
    p.fg = fg;
    p.bg = bg;
    return p;
  };
  const Case cases[] = {
      {"\x1b[1;2;3;5;7;8;9m", attrs([](Attrs& a) {
         a.bold = a.faint = a.italic = a.blink = a.reverse = a.conceal = a.strike = 1;
       })},
      {"\x1b[1;2;22m", Pen{}},
      {"\x1b[4m", attrs([](Attrs& a) { a.underline = 1; })},
      {"\x1b[21m", attrs([](Attrs& a) { a.underline = 2; })},
      {"\x1b[4:3m", attrs([](Attrs& a) { a.underline = 3; })},
      {"\x1b[4:3;4:0m", Pen{}},
      {"\x1b[15m", attrs([](Attrs& a) { a.font = 5; })},
      {"\x1b[31;102m", colors(Color::indexed(1), Color::indexed(10))},
      {"\x1b[38;5;200;48;5;17m", colors(Color::indexed(200), Color::indexed(17))},
      {"\x1b[38:5:200m", colors(Color::indexed(200), Color())},
      {"\x1b[38;2;1;2;3m", colors(Color::rgb(1, 2, 3), Color())},
      {"\x1b[48:2:1:2:3m", colors(Color(), Color::rgb(1, 2, 3))},
      {"\x1b[38:2:9:1:2:3m", colors(Color::rgb(1, 2, 3), Color())},  // with a colour space
      {"\x1b[38;5m\x1b[1m", attrs([](Attrs& a) { a.bold = 1; })},     // cut short: nothing
      {"\x1b[31;1m\x1b[m", Pen{}},
      {"\x1b[31;1m\x1b[39;0m", Pen{}},
  };
  for (const Case& c : cases) {
    Terminal t(1, 1);
    feed(t, c.input);
    EXPECT_EQ(t.pen(), c.expected) << c.input.substr(1);
  }
}

TEST(TermState, SetsModes) {
  struct Case {
    std::string input;
    Modes expected;
  };
  auto with = [](auto set) {
    Modes m;
    set(m);
    return m;
  };
  const Case cases[] = {
      {"\x1b[4h\x1b[20h", with([](Modes& m) { m.insert = m.newline = true; })},
      {"\x1b[4h\x1b[4l", Modes{}},
      {"\x1b[?1h\x1b=", with([](Modes& m) { m.cursor_keys = m.keypad = true; })},
      {"\x1b=\x1b>", Modes{}},
      {"\x1b[?5;7;25l", with([](Modes& m) { m.autowrap = m.cursor_visible = false; })},
      {"\x1b[?5h", with([](Modes& m) { m.reverse = true; })},
      {"\x1b[?1002h\x1b[?1006h", with([](Modes& m) {
         m.mouse = MouseTracking::kDrag;
         m.mouse_encoding = MouseEncoding::kSgr;
       })},
      {"\x1b[?1003h\x1b[?1000l\x1b[?1015h\x1b[?1005h", with([](Modes& m) {
         m.mouse_encoding = MouseEncoding::kUtf8;
       })},
      {"\x1b[?1006h\x1b[?1005l", Modes{}},
      {"\x1b[?1004h\x1b[?2004h", with([](Modes& m) { m.focus_events = m.bracketed_paste = true; })},
      {"\x1b[?69h", with([](Modes& m) { m.left_right_margins = true; })},
      {"\x1b[?1047h", with([](Modes& m) { m.alternate_screen = true; })},
      {"\x1b[?12h\x1b[?47h\x1b[?9999h\x1b[99h", Modes{}},
  };
  for (const Case& c : cases) {
    Terminal t(2, 2);
    feed(t, c.input);
    EXPECT_EQ(t.modes(), c.expected) << c.input.substr(1);
  }
}

TEST(TermState, ErasesWithThePen) {
  Terminal t(2, 3);
  feed(t, "abc\x1b[1;44m\x1b[2J");
  for (int col = 0; col < 3; ++col) {
    EXPECT_EQ(t.grid().cell(1, col).pen.bg, Color::indexed(4));
    EXPECT_EQ(t.grid().cell(1, col).pen.attrs.bold, 1u);
    EXPECT_EQ(t.grid().cell(1, col).ch, 0u);
  }
}

TEST(TermState, HalvesDoubleWidthRows) {
  const ScreenCase cases[] = {
      {"text wraps at half the width", 2, 8, "\x1b#6abcdefgh", {"abcd....", "efgh...."}, {1, 4, false}},
      {"a row made double-width loses its right half", 1, 6, "abcdef\x1b#6", {"abc..."}, {0, 2, false}},
      {"ED 2 makes rows single again", 1, 4, "\x1b#6\x1b[2Jabcd", {"abcd"}, {0, 3, true}},
  };
  for (const ScreenCase& c : cases) check(c);

  // A change from one double attribute to another erases the right half
  // again, with the pen of the moment.
  Terminal t(1, 6);
  feed(t, "\x1b#6\x1b[41m\x1b#3");
  EXPECT_EQ(t.grid().cell(0, 3).pen.bg, Color::indexed(1));
  EXPECT_EQ(t.grid().cell(0, 2).pen.bg, Color());
}

TEST(TermState, ResetsHardAndSoft) {
  Terminal t(3, 4);
  feed(t, "ab\x1b[2;3r\x1b[?6h\x1b[4h\x1b[1m\x1b(0\x1b" "7\x1b[?1000h\x1b[?5h\x1b[3g\x1b" "c");
  EXPECT_EQ(screen(t), (std::vector<std::string>{"....", "....", "...."}));
  EXPECT_EQ(t.cursor(), Cursor{});
  EXPECT_EQ(t.modes(), Modes{});
  EXPECT_EQ(t.margins(), (Margins{0, 3, 0, 4}));
  EXPECT_EQ(t.pen(), Pen{});
  EXPECT_EQ(t.charsets(), Charsets{});
  EXPECT_EQ(t.saved(), nullptr);
  EXPECT_TRUE(t.tab_stop(0));

  Terminal soft(3, 4);
  feed(soft, "ab\x1b[2;3r\x1b[?6h\x1b[4h\x1b[1m\x1b(0\x1b[?25l\x1b[?1000h\x1b[!p");
  EXPECT_EQ(screen(soft)[0], "ab..");
  EXPECT_FALSE(soft.modes().origin);
  EXPECT_FALSE(soft.modes().insert);
  EXPECT_TRUE(soft.modes().cursor_visible);
  EXPECT_EQ(soft.modes().mouse, MouseTracking::kClick);  // screen-wide modes stay
  EXPECT_EQ(soft.margins(), (Margins{0, 3, 0, 4}));
  EXPECT_EQ(soft.pen(), Pen{});
  EXPECT_EQ(soft.charsets(), Charsets{});
}

TEST(TermState, ResizesWithinTheGridsBounds) {
  // A shrink keeps the rows with text at the bottom in sight.
  Terminal t(5, 3);
  feed(t, "1\r\n2\r\n3\r\n4\r\n5");
  t.resize(3, 3);
  t.check_invariants();
  EXPECT_EQ(screen(t), (std::vector<std::string>{"3..", "4..", "5.."}));
  EXPECT_EQ(t.cursor(), (Cursor{2, 1, false}));

  // One cell: a wide character has no room and is dropped; text wraps.
  Terminal tiny(1, 1);
  feed(tiny, "\xe4\xb8\x80xy\x1b[65535L\x1b[65535b\x1b[5;5r\x1b[?69h\x1b[1;1s");
  EXPECT_EQ(screen(tiny), (std::vector<std::string>{"y"}));

  Terminal wide(2, 1024);
  feed(wide, "\x1b[1;1024HXY");
  EXPECT_EQ(wide.grid().cell(0, 1023).ch, static_cast<uint32_t>('X'));
  EXPECT_EQ(wide.grid().cell(1, 0).ch, static_cast<uint32_t>('Y'));

  // A size far beyond any terminal's is kept as asked, but the grid is not
  // made for it: drawn in on every row, it costs no more than the largest a
  // terminal is kept at (1024 a side). Sent to the far corner, the cursor
  // stays inside the grid and draws there.
  std::string every_row;
  for (int row = 1; row <= 1100; ++row) {
    every_row += "\x1b[" + std::to_string(row) + ";" + std::to_string(row) + "Hx";
  }
  std::optional<Terminal> big;
  auto filled = [&](uint16_t rows, uint16_t cols) {
    zelvo::testing::AllocProbe probe;
    big.emplace(rows, cols);
    feed(*big, every_row + "\x1b[65535;65535HZ");
    return probe.stats().total;
  };
  const size_t largest_kept = filled(1024, 1024);
  EXPECT_LE(filled(65535, 65535), largest_kept);
  EXPECT_EQ(big->asked_rows(), 65535);
  EXPECT_EQ(big->asked_cols(), 65535);
  EXPECT_LT(big->cursor().row, big->rows());
  EXPECT_LT(big->cursor().col, big->cols());
  EXPECT_EQ(big->grid().cell(big->rows() - 1, big->cols() - 1).ch, static_cast<uint32_t>('Z'));
  big->resize(0, 0);
  big->check_invariants();
  EXPECT_EQ(big->rows(), 1);
  EXPECT_EQ(big->asked_cols(), 0);

  // Margins that no longer fit are reset; a region that still fits stays.
  Terminal m(10, 10);
  feed(m, "\x1b[6;9r");
  m.resize(5, 10);
  EXPECT_EQ(m.margins(), (Margins{0, 5, 0, 10}));
  feed(m, "\x1b[2;3r");
  m.resize(8, 10);
  EXPECT_EQ(m.margins(), (Margins{1, 3, 0, 10}));
  feed(m, "\x1b[r");
  m.resize(9, 10);
  EXPECT_EQ(m.margins(), (Margins{0, 9, 0, 10}));
}

// Text followed in the same write by as many line feeds as the screen has
// rows scrolls off before the write ends, and is never drawn. Fed a byte
// per write, everything is drawn: both must leave the same state, also for
// what comes next (a mark joining the last character, a repeat of it),
// whatever the margins, modes, pen and screen, in long writes and short.
TEST(TermState, TextScrolledOffWithinAWriteLeavesTheSameState) {
  // Some wrap on the 10 columns; the last four are short, so what stays of
  // longer lines on a row that never scrolls shows.
  std::string lines;
  const int lengths[] = {12, 3, 17, 5, 9, 2, 14, 7, 4, 6, 3, 8};
  for (int i = 0; i < 12; ++i) {
    lines += std::string(static_cast<size_t>(lengths[i]), static_cast<char>('a' + i));
    lines += i % 3 == 0 ? "\n" : "\r\n";
  }
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"plain", "", "end"},
      {"short lines next", "", "1\r\n2\r\n3\r\n"},
      {"line feeds next", "", "\n\n\n\n"},
      {"from the top, over text", "abcdefghijklmnopqrstuvwxyz\x1b[H", ""},
      {"top and bottom margins", "\x1b[4Hkeep\x1b[2;3r\x1b[2H", ""},
      {"above the top margin", "\x1b[2r\x1b[H", ""},
      {"below the bottom margin", "\x1b[1;2r\x1b[4H", ""},
      {"text before margins are set", "r0\r\nr1\r\nr2\r\nr3\x1b[1;2r\x1b[H", ""},
      {"left margin", "\x1b[?69h\x1b[2s", ""},
      {"right margin", "\x1b[?69h\x1b[1;8s", ""},
      {"autowrap off", "\x1b[?7l", "x"},
      {"insert mode over text", "zzzzzzzz\r\x1b[4h", ""},
      {"protected and coloured", "\x1b[1\"q\x1b[31;44m", ""},
      {"alternate screen", "\x1b[?1049h", ""},
      {"double width", "\x1b#6", ""},
  };
  for (const auto& c : cases) {
    // `after` in a write of its own, and then a mark and a repeat.
    const std::string writes[] = {c.before + lines, c.after, "\xcc\x81\x1b[3b"};
    Terminal whole(4, 10);
    Terminal bytewise(4, 10);
    for (const std::string& bytes : writes) {
      feed(whole, bytes);
      for (const char byte : bytes) feed(bytewise, std::string(1, byte));
    }
    EXPECT_EQ(testing::state_difference(whole, bytewise), "") << c.name;
  }
}

// Counts are bounded by the screen: every storm here would take minutes if
// any cost grew with its count or with cells where whole rows change.
TEST(TermState, HugeCountsCostAScreenAtMost) {
  Terminal t(1024, 1024);
  std::string storm;
  for (int i = 0; i < 200; ++i) {
    storm += "x\x1b[65535b\x1b[65535L\x1b[65535M\x1b[65535S\x1b[65535T\x1b[65535@\x1b[65535P\x1b[65535X";
    storm += "\x1b[65535I\x1b[65535Z\x1b[2J\x1b#8\x1b[65535;65535H";
  }
  const auto start = std::chrono::steady_clock::now();
  feed(t, storm);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zelvo::term
