#include "shim/screen.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shim/handoff_state.h"
#include "tests/support/alloc_probe.h"
#include "tests/support/bytes_text.h"

using namespace zelvo;
using namespace zelvo::test_support;

namespace {

void feed(Screen& screen, std::string_view s) { screen.feed(bytes_of(s)); }

constexpr std::string_view kEnterAlternate = "\x1b[?1049h";

// A bare libvterm model set up the way a screen model should be, whose cells
// the test reads directly: it checks the formatted state against the model
// itself rather than against the renderer's own idea of it.
class Model {
 public:
  Model(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Model() { vterm_free(vt_); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  void feed(std::string_view s) { vterm_input_write(vt_, s.data(), s.size()); }
  void set_size(int rows, int cols) { vterm_set_size(vt_, rows, cols); }

  // Every cell that differs from a cleared one, and the cursor position.
  std::string dump() const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    std::string out;
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < cols; ++col) {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
        std::string chars;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
          chars += fmt::format("U+{:04X} ", c.chars[i]);
        }
        const auto& a = c.attrs;
        std::string attrs =
            fmt::format("w{} b{} u{} i{} k{} r{} s{} f{} fg{} bg{}", int(c.width), a.bold,
                        a.underline, a.italic, a.blink, a.reverse, a.strike, a.font,
                        colour(c.fg), colour(c.bg));
        if (chars.empty() && attrs == kBlank) continue;
        out += fmt::format("{},{}: {}{}\n", row, col, chars, attrs);
      }
    }
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return out + fmt::format("cursor {},{}\n", pos.row, pos.col);
  }

 private:
  static constexpr std::string_view kBlank = "w1 b0 u0 i0 k0 r0 s0 f0 fgdefault bgdefault";
  static std::string colour(const VTermColor& c) {
    if (c.type & VTERM_COLOR_DEFAULT_MASK) return "default";
    if (VTERM_COLOR_IS_INDEXED(&c)) return fmt::format("#{}", c.indexed.idx);
    return fmt::format("rgb({},{},{})", c.rgb.red, c.rgb.green, c.rgb.blue);
  }
  VTerm* vt_;
  VTermScreen* screen_;
};

struct Corpus {
  const char* name;
  uint16_t rows, cols;
  std::string_view output;
  // Output whose model the redraw gives, where it is not the output's own.
  std::string_view shown = {};
};

const Corpus kCorpus[] = {
    {"empty", 5, 10, ""},
    {"plain lines", 5, 20, "hello\r\nworld  \r\n\r\n  indented"},
    {"attributes", 4, 40,
     "\x1b[1mbold\x1b[22m \x1b[3mitalic\x1b[23m \x1b[4mul\x1b[21mdbl\x1b[4:3mcurl\x1b[24m "
     "\x1b[5mblink\x1b[25m\r\n\x1b[7mrev\x1b[27m \x1b[9mstrike\x1b[29m \x1b[12mfont\x1b[10m "
     "\x1b[1;3;4;7mall\x1b[m plain"},
    {"16 colours", 3, 40,
     "\x1b[31mr\x1b[32mg\x1b[33my\x1b[34mb\x1b[35mm\x1b[36mc\x1b[37mw\x1b[30mk"
     "\x1b[91mR\x1b[92mG\x1b[97mW\x1b[90mK\x1b[39m\r\n"
     "\x1b[41m1\x1b[42m2\x1b[47m3\x1b[101m4\x1b[107m5\x1b[49m6\x1b[1;31;44mmixed\x1b[m"},
    {"256 and rgb colours", 3, 40,
     "\x1b[38;5;16ma\x1b[38;5;208mb\x1b[48;5;235mc\x1b[38;5;9md\x1b[m"
     "\x1b[38;2;10;20;30me\x1b[48;2;200;100;0mf\x1b[38;2;0;0;0mg\x1b[m"},
    {"wide characters", 3, 10,
     "\xe4\xb8\xad\xe6\x96\x87x\xf0\x9f\x98\x80\r\n"
     "abcdefgh\xe4\xb8\xad"     // ends in the last two columns
     "abcdefghi\xe4\xb8\xad"},  // one column left: wraps to the next row
    {"combining characters", 3, 10, "e\xcc\x81 a\xcc\x88\xcc\xa3 \r\n\xe4\xb8\xad\xcc\x81"},
    {"scroll region", 8, 12,
     "top\r\n\x1b[3;6r\x1b[3;1H1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\x1b[8;1Hbottom\x1b[5;4H"},
    {"origin mode", 8, 12, "\x1b[3;6r\x1b[?6h\x1b[2;3Hx"},
    {"wrap at the last column", 3, 10,
     "0123456789abc\r\n"
     "0123456789ABCDEFGHIJ"     // fills to the bottom-right cell, no scroll
     "\x1b[2;3H"},
    {"bottom-right cell", 3, 5, "\x1b[3;5H\x1b[7mZ\x1b[m\x1b[1;1H"},
    {"erased with colour", 4, 12,
     "abcdef\x1b[44m\x1b[K\r\n\x1b[42m\x1b[3X\x1b[5Cx\x1b[m\x1b[3;1H\x1b[1;45m\x1b[2K\x1b[m"},
    {"cleared with colour", 3, 6, "\x1b[43m\x1b[2J\x1b[mab"},
    {"screen reverse", 3, 10, "\x1b[?5hab\x1b[7mcd"},
    {"hidden cursor", 3, 10, "ab\x1b[?25l"},
    {"pen left set", 3, 10, "\x1b[1;32;48;5;100mab"},
    {"alternate screen 1049", 4, 10, "primary\x1b[?1049h\x1b[2;3Halt\x1b[31mred"},
    {"alternate screen 1047", 4, 10, "primary\x1b[?1047h\x1b[Halt"},
    {"left and back", 4, 10, "primary\x1b[?1049halt\x1b[?1049l!"},
    {"input modes", 3, 10, "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1004h\x1b[?1002h\x1b[?1006h"},
    // (The cursor is moved last: a wrap left pending in the last column is
    // not redrawn.)
    {"wide character with its right half overwritten", 5, 10,
     "\x1b[3;9H\xe6\x97\xa5\x1b[3;10H2\x1b[H\xe6\x97\xa5\x1b[1;2H\x1b[X\x1b[1;4H!"},
    // A character an escape sequence breaks is one U+FFFD, and so is the
    // byte that would have ended it (libvterm completes it over the
    // sequence).
    {"character broken by an escape sequence", 5, 10, "\xff\xff\xcc\x1b[H\x97",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x1b[H\xef\xbf\xbd"},
    // A mark with no character before it joins nothing and is not drawn
    // (libvterm draws it alone).
    {"combining character alone after a character", 3, 10, "\x1b[1;3H\xcc\x81\x1b[1;2Hb",
     "\x1b[1;2Hb"},
    // A terminal shows a blank where libvterm keeps the right half.
    {"narrow character over the left half of a wide one", 3, 10,
     "\xe6\x97\xa5\x1b[Ha\x1b[1;4Hc", "a\x1b[1;4Hc"},
};

// The test listing names a case by its name, not by its bytes.
void PrintTo(const Corpus& c, std::ostream* out) { *out << c.name; }

class RoundTrip : public ::testing::TestWithParam<Corpus> {};

// The formatted state, fed to a fresh model of the same size (on the
// alternate screen when the original was there), gives back the same cells,
// cursor, pen and modes.
TEST_P(RoundTrip, RedrawsTheSameScreen) {
  const Corpus& c = GetParam();
  Screen original(c.rows, c.cols);
  feed(original, c.output);
  const std::string state = text_of(original.state_formatted());

  const std::string prefix = original.alternate_screen() ? std::string(kEnterAlternate) : "";
  Model expected(c.rows, c.cols);
  expected.feed(c.shown.empty() ? c.output : c.shown);
  Model redrawn(c.rows, c.cols);
  redrawn.feed(prefix + state);
  EXPECT_EQ(redrawn.dump(), expected.dump());

  // Text written afterwards lands with the same pen in the same place.
  expected.feed("+");
  redrawn.feed("+");
  EXPECT_EQ(redrawn.dump(), expected.dump());

  // Redrawn on a screen of our own, it gives the same redraw, but for what
  // standard sequences cannot say alike (the orphaned half of a wide
  // character is an erased cell once redrawn): redrawn once more, the same.
  Screen copy(c.rows, c.cols);
  feed(copy, prefix + state);
  EXPECT_EQ(copy.alternate_screen(), original.alternate_screen());
  const std::string again = text_of(copy.state_formatted());
  if (c.shown.empty()) {
    EXPECT_EQ(again, state);
  }
  Screen second(c.rows, c.cols);
  feed(second, prefix + again);
  EXPECT_EQ(text_of(second.state_formatted()), again);

  // Chunk boundaries do not matter, even inside a sequence or a character.
  Screen bytewise(c.rows, c.cols);
  for (char ch : c.output) feed(bytewise, std::string_view(&ch, 1));
  EXPECT_EQ(text_of(bytewise.state_formatted()), state);
}

INSTANTIATE_TEST_SUITE_P(Corpus, RoundTrip, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<Corpus>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != 0; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// Each mode gives a formatted state of its own and survives the round trip.
// The state is read twice: reading it must not disturb the model.
TEST(Screen, CarriesModes) {
  const std::string_view kModes[] = {
      "\x1b[?1h",                 // application cursor keys
      "\x1b=",                    // application keypad
      "\x1b[?2004h",              // bracketed paste
      "\x1b[?1004h",              // focus reports
      "\x1b[?1000h",              // mouse clicks
      "\x1b[?1002h",              // mouse drags
      "\x1b[?1003h",              // all mouse motion
      "\x1b[?1000h\x1b[?1005h",   // UTF-8 mouse encoding
      "\x1b[?1002h\x1b[?1006h",   // SGR mouse encoding
      "\x1b[?1003h\x1b[?1015h",   // decimal mouse encoding
      "\x1b[?5h",                 // screen reverse
      "\x1b[?25l",                // hidden cursor
      "\x1b[1;35m",               // pen
  };
  Screen plain(4, 20);
  std::set<std::string> distinct = {text_of(plain.state_formatted())};
  for (std::string_view mode : kModes) {
    SCOPED_TRACE(::testing::PrintToString(std::string(mode)));
    Screen original(4, 20);
    feed(original, mode);
    const std::string state = text_of(original.state_formatted());
    EXPECT_TRUE(distinct.insert(state).second);
    EXPECT_EQ(text_of(original.state_formatted()), state);
    Screen copy(4, 20);
    feed(copy, state);
    EXPECT_EQ(text_of(copy.state_formatted()), state);
  }
}

TEST(Screen, FormattedStateEmitsRenditionOnlyWhereItChanges) {
  Screen screen(2, 30);
  feed(screen, "\x1b[31mred red red\x1b[1m bold bold\x1b[22m red\r\n\x1b[31m red again");
  std::string state = text_of(screen.state_formatted());
  state.resize(state.find("red again"));
  size_t renditions = 0;
  for (size_t at = state.find("\x1b["); at != std::string::npos; at = state.find("\x1b[", at + 1)) {
    size_t end = state.find_first_not_of("0123456789;:", at + 2);
    if (end != std::string::npos && state[end] == 'm') ++renditions;
  }
  // The reset before the clear, then red, bold, not bold; the second row
  // needs none.
  EXPECT_EQ(renditions, 4u) << ::testing::PrintToString(state);
}

TEST(Screen, AlternateScreenFlag) {
  struct Case {
    std::string_view output;
    bool alternate;
  };
  const Case kCases[] = {
      {"\x1b[?1049h", true},
      {"\x1b[?1047h", true},
      {"\x1b[?47h", false},
      {"\x1b[?1049h\x1b[?1049l", false},
      {"\x1b[?1047h\x1b[?1047l", false},
      {"\x1b[1049h", false},
  };
  for (const Case& c : kCases) {
    Screen screen(24, 80);
    feed(screen, c.output);
    EXPECT_EQ(screen.alternate_screen(), c.alternate) << ::testing::PrintToString(std::string(c.output));
  }
  Screen split(24, 80);
  feed(split, "\x1b[?10");
  EXPECT_FALSE(split.alternate_screen());
  feed(split, "49h");
  EXPECT_TRUE(split.alternate_screen());
}

TEST(Screen, ResizeKeepsContentAndRedrawsAtTheNewSize) {
  const std::string output = "first line\r\nsecond line\r\n\xe4\xb8\xad\xe6\x96\x87 wide\x1b[2;5H";
  struct Case {
    uint16_t rows, cols;
  };
  for (Case size : {Case{10, 30}, Case{3, 8}, Case{2, 5}, Case{4, 4}, Case{3, 2}}) {
    for (bool alternate : {false, true}) {
      SCOPED_TRACE(fmt::format("{}x{} alternate={}", size.rows, size.cols, alternate));
      const std::string prefix = alternate ? std::string(kEnterAlternate) : "";
      Screen screen(5, 20);
      feed(screen, prefix + output);
      screen.set_size(size.rows, size.cols);
      EXPECT_EQ(screen.rows(), size.rows);
      EXPECT_EQ(screen.cols(), size.cols);
      EXPECT_EQ(screen.alternate_screen(), alternate);

      Model expected(5, 20);
      expected.feed(prefix + output);
      expected.set_size(size.rows, size.cols);
      Model redrawn(size.rows, size.cols);
      redrawn.feed(prefix + text_of(screen.state_formatted()));
      EXPECT_EQ(redrawn.dump(), expected.dump());
    }
  }
}

// libvterm can leave the cursor above the top row when rows are dropped;
// the next text must still land on the screen.
TEST(Screen, ShrinkingKeepsTheCursorOnTheScreen) {
  for (bool alternate : {false, true}) {
    Screen screen(5, 20);
    if (alternate) feed(screen, kEnterAlternate);
    feed(screen, "first\r\nsecond\r\nthird\x1b[2;5H");
    screen.set_size(1, 20);
    feed(screen, "abc");
    Model redrawn(1, 20);
    redrawn.feed(text_of(screen.state_formatted()));
    const std::string dump = redrawn.dump();
    EXPECT_NE(dump.find("0,4: U+0061"), std::string::npos) << dump;
    EXPECT_NE(dump.find("cursor 0,7"), std::string::npos) << dump;
  }
}

// Narrowing cuts a wide character in the last column in half; it is drawn
// as a blank, not as a character that would wrap onto the next row.
TEST(Screen, CutWideCharacterIsDrawnBlank) {
  Screen screen(3, 4);
  feed(screen, "ab\xe4\xb8\xad\r\nxy\xe2\x94\x80\xe2\x94\x80");
  screen.set_size(3, 3);
  Model redrawn(3, 3);
  redrawn.feed(text_of(screen.state_formatted()));
  Model expected(3, 3);
  expected.feed("ab\r\nxy\xe2\x94\x80\x1b[2;3H");
  EXPECT_EQ(redrawn.dump(), expected.dump());
}

// A one-column row cannot take a wide character, whatever arrives.
TEST(Screen, OneColumnTakesWideCharacters) {
  Screen screen(3, 1);
  feed(screen, "\xe4\xb8\xad\xe6\x96\x87" "a\xe4\xb8\xad\x1b#6\xe4\xb8\xad");
  screen.set_size(2, 1);
  feed(screen, "\xe4\xb8\xad\xe6\x96\x87");
  const std::string state = text_of(screen.state_formatted());
  EXPECT_EQ(state.find("\xe4\xb8\xad"), std::string::npos);
}

// A size of 0 is reported as asked, draws nothing and breaks nothing.
TEST(Screen, ZeroSizes) {
  struct Case {
    uint16_t rows, cols;
  };
  for (Case size : {Case{0, 0}, Case{0, 80}, Case{24, 0}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.rows, size.cols));
    Screen screen(size.rows, size.cols);
    EXPECT_EQ(screen.rows(), size.rows);
    EXPECT_EQ(screen.cols(), size.cols);
    feed(screen, "text\r\n\x1b[?1049hmore\x1b[31m\xe4\xb8\xad\x1b[5;5Hx");
    EXPECT_TRUE(screen.alternate_screen());
    const std::string state = text_of(screen.state_formatted());
    for (std::string_view drawn : {"text", "more", "\xe4", "x\x1b"}) {
      EXPECT_EQ(state.find(drawn), std::string::npos) << ::testing::PrintToString(state);
    }

    screen.set_size(0, 0);
    EXPECT_EQ(screen.rows(), 0);
    EXPECT_EQ(screen.cols(), 0);
    (void)screen.state_formatted();

    screen.set_size(3, 10);
    feed(screen, "\x1b[Hvisible");
    Model expected(3, 10);
    expected.feed("\x1b[?1049h\x1b[Hvisible");
    Model redrawn(3, 10);
    redrawn.feed(std::string(kEnterAlternate) + text_of(screen.state_formatted()));
    // Only the text fed after growing is compared; what the 1-cell model held
    // before is of no interest.
    EXPECT_NE(redrawn.dump().find("0,4: U+0062"), std::string::npos);
  }
}

// A size far beyond any terminal's is reported as asked but does not make
// the model allocate for it: drawn in on every row and redrawn, it costs no
// more than the largest size the model keeps (1024 a side).
TEST(Screen, HugeSizeIsBounded) {
  std::string every_row;
  for (int row = 1; row <= 1100; ++row) every_row += fmt::format("\x1b[{};{}Hx", row, row);
  auto cost = [&](uint16_t rows, uint16_t cols) {
    zelvo::testing::AllocProbe probe;
    Screen screen(24, 80);
    screen.set_size(rows, cols);
    EXPECT_EQ(screen.rows(), rows);
    EXPECT_EQ(screen.cols(), cols);
    feed(screen, every_row + "\x1b[2;3Hhere");
    const std::string state = text_of(screen.state_formatted());
    EXPECT_NE(state.find("here"), std::string::npos);
    return probe.stats().total;
  };
  const size_t largest_kept = cost(1024, 1024);
  EXPECT_LE(cost(65535, 65535), largest_kept);
}

// The model never answers the program: queries leave the screen as it was,
// however many arrive.
TEST(Screen, QueriesAreNotAnswered) {
  Screen screen(5, 20);
  feed(screen, "\x1b[1;31mprompt$ ");
  const Bytes before = screen.state_formatted();
  const std::string queries =
      "\x1b[c\x1b[>c\x1b[5n\x1b[6n\x1b[?6n\x1b[?1$p\x1b[4$p\x1bP$qm\x1b\\\x1bZ\x1b[x";
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += queries;
  feed(screen, burst);
  EXPECT_EQ(screen.state_formatted(), before);
}

// A restore with nothing saved gives back the power-on state, as it does
// on a terminal: libvterm restored a zeroed cursor, a black-on-black pen of
// RGB colours with the cursor hidden. Likewise after a full reset, which
// forgets what was saved. (A property: any model built on libvterm shares
// the fault, so no reference can show it.)
TEST(Screen, RestoreWithNothingSavedGivesThePowerOnState) {
  const std::string kRestores[] = {
      "\x1b" "8",
      "\x1b[?1048l",
      "\x1b[5;5H\x1b[31;44m\x1b[?25l\x1b" "7\x1b" "c\x1b" "8",
      "\x1b[5;5H\x1b[31;44m\x1b[?1048h\x1b" "c\x1b[?1048l",
  };
  for (const std::string& restore : kRestores) {
    for (std::string_view rest : {"\x1b[?1049hHELLO", "HELLO"}) {
      SCOPED_TRACE(::testing::PrintToString(restore + std::string(rest)));
      Screen screen(5, 20);
      feed(screen, restore);
      feed(screen, rest);
      const std::string state = text_of(screen.state_formatted());
      EXPECT_EQ(state.find("2;0;0;0"), std::string::npos);
      EXPECT_TRUE(state.ends_with("\x1b[?25h"));
      Screen fresh(5, 20);
      feed(fresh, rest);
      EXPECT_EQ(state, text_of(fresh.state_formatted()));
    }
  }
}

// Device control strings (status requests among them, which an earlier
// model answered with undefined behaviour) leave the screen as if they had
// not come, whole or cut anywhere. Only ST, CAN, SUB and ESC end one; BEL
// is part of it.
TEST(Screen, DeviceControlStringsLeaveTheScreenAlone) {
  struct Case {
    std::string output, same_as;
  };
  const Case kCases[] = {
      {"a\x1bP$qz\x1b\\b", "ab"},
      {"a\x1bP$qzz\x1b\\b", "ab"},
      {"a\x1bP$q\x1b\\b\x1bP$q\"p\x1b\\c", "abc"},
      {"a\x1bP$qm\x1b\\\x1bP$qr\x1b\\\x1bP$qs\x1b\\\x1bP$q q\x1b\\\x1bP$q\"q\x1b\\b", "ab"},
      {"a\x1bP1;2|sixel\xc3\xa9\x1bP$qz\x1b\\b", "ab"},
      {"a\x1bP$qz\ab\x1b\\c", "ac"},
      // Abandoned at an ESC: what follows the ESC is read as after an ESC.
      {"a\x1bP$qz\x1b[31mred\x1bP$qz\x1b\x1b[1mb\x1bP$qz\x1bPz\x1b\\c",
       "a\x1b[31mred\x1b[1mbc"},
      {"\x1bP$qz\x18" "a\x1bP$qz\x1a\xc3\xa9", "a\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.output));
    Screen expected(3, 20);
    feed(expected, c.same_as);
    const std::string want = text_of(expected.state_formatted());
    for (size_t cut = 0; cut <= c.output.size(); ++cut) {
      Screen screen(3, 20);
      feed(screen, c.output.substr(0, cut));
      feed(screen, c.output.substr(cut));
      EXPECT_EQ(text_of(screen.state_formatted()), want) << "cut at " << cut;
    }
  }

  // Resized inside one.
  Screen resized(10, 20);
  feed(resized, "\x1b[10;1Hbottom\x1b[2;3H\x1bP$qz");
  resized.set_size(4, 20);
  feed(resized, "zz\x1b\\x");
  Screen moved(10, 20);
  feed(moved, "\x1b[10;1Hbottom\x1b[2;3H");
  moved.set_size(4, 20);
  feed(moved, "x");
  EXPECT_EQ(text_of(resized.state_formatted()), text_of(moved.state_formatted()));
}

// A successor adopts the screen of a predecessor whose redraw another
// renderer wrote (files an earlier program wrote): fed that redraw, the
// screen redraws, on a terminal, the same cells and cursor.
TEST(Screen, AdoptsTheRedrawOfAnEarlierProgram) {
  for (const char* name : {"primary-80x24.state", "alternate-100x30.state"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(ZELVO_TEST_DATA) + "/handoff/" + name, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto state = handoff::decode(bytes);
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    const handoff::ScreenState& saved = state->screen;
    const std::string prefix = saved.alt_screen ? std::string(kEnterAlternate) : "";

    Screen screen(saved.rows, saved.cols);
    feed(screen, prefix + text_of(saved.contents));
    EXPECT_EQ(screen.alternate_screen(), saved.alt_screen);
    Model expected(saved.rows, saved.cols);
    expected.feed(prefix + text_of(saved.contents));
    Model redrawn(saved.rows, saved.cols);
    redrawn.feed(prefix + text_of(screen.state_formatted()));
    EXPECT_EQ(redrawn.dump(), expected.dump());
    const std::string cells = expected.dump();
    EXPECT_GT(std::count(cells.begin(), cells.end(), '\n'), 20);  // not a blank screen
  }
}

// The model reports back to the screen that owns it, also after a move.
TEST(Screen, MovesWithItsModel) {
  Screen a(3, 10);
  feed(a, "\x1b[?1049hmoved");
  Screen b = std::move(a);
  feed(b, "\x1b[?1049l");
  EXPECT_FALSE(b.alternate_screen());
  a = std::move(b);
  feed(a, "\x1b[?1047h");
  EXPECT_TRUE(a.alternate_screen());
}

}  // namespace
