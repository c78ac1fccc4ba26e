// Where reads cut the output makes no difference to the shadow screen, and
// no output breaks its redraw: a stream fed in pieces gives the state the
// same stream gives in one write, and the redraw, fed to a fresh screen of
// the same size, gives back the same redraw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shim/screen.h"
#include "tests/support/bytes_text.h"

using namespace zelvo;
using namespace zelvo::test_support;

namespace {

// One step of a scripted run: output, a resize, or a look at the state.
struct Step {
  enum Kind { Output, Resize, Look } kind;
  std::string bytes;
  uint16_t rows = 0, cols = 0;
};

// The redraw of `screen`, fed to a fresh screen of its size (on the
// alternate screen when it is there, as a client's replay does), gives a
// screen whose redraw redraws itself: the same bytes once more. (The first
// redraw may differ where standard sequences cannot say the same thing, the
// hidden half of a double-width row, say; the engine's own round-trip test
// holds it to the cells.)
Screen redrawn(const Screen& screen) {
  Screen copy(screen.rows(), screen.cols());
  if (screen.alternate_screen()) copy.feed(bytes_of("\x1b[?1049h"));
  copy.feed(screen.state_formatted());
  return copy;
}

void expect_round_trip(const Screen& screen) {
  const Screen copy = redrawn(screen);
  ASSERT_EQ(copy.alternate_screen(), screen.alternate_screen());
  const Screen again = redrawn(copy);
  ASSERT_EQ(printable(text_of(again.state_formatted())), printable(text_of(copy.state_formatted())));
}

// The screen fed the steps as they come, and a fresh one fed each stretch
// of output between looks and resizes in one write, format the same state
// at every look and at the end; each redraw also round-trips.
void expect_cut_invariant(uint16_t rows, uint16_t cols, const std::vector<Step>& steps) {
  Screen cut(rows, cols);
  Screen whole(rows, cols);
  std::string pending;
  auto compare = [&](size_t at) {
    whole.feed(bytes_of(pending));
    pending.clear();
    ASSERT_EQ(printable(text_of(cut.state_formatted())), printable(text_of(whole.state_formatted())))
        << "at step " << at;
    ASSERT_EQ(cut.alternate_screen(), whole.alternate_screen()) << "at step " << at;
    expect_round_trip(cut);
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    switch (step.kind) {
      case Step::Output:
        cut.feed(bytes_of(step.bytes));
        pending += step.bytes;
        break;
      case Step::Resize:
        whole.feed(bytes_of(pending));
        pending.clear();
        cut.set_size(step.rows, step.cols);
        whole.set_size(step.rows, step.cols);
        break;
      case Step::Look:
        compare(i);
        if (testing::Test::HasFatalFailure()) return;
        break;
    }
  }
  compare(steps.size());
}

// Cuts `output` into chunks of the given sizes (cycled), with a look at
// the end.
std::vector<Step> chunked(std::string_view output, std::vector<size_t> sizes) {
  std::vector<Step> steps;
  for (size_t at = 0, k = 0; at < output.size(); ++k) {
    const size_t size = std::min(sizes[k % sizes.size()], output.size() - at);
    steps.push_back({Step::Output, std::string(output.substr(at, size))});
    at += size;
  }
  steps.push_back({Step::Look, ""});
  return steps;
}

// A character cut by a read was once drawn as U+FFFD, and a wide one moved
// the rest of its row a column left. Cut in two at every byte, and a byte
// at a time, these come out as in one write.
TEST(ScreenCuts, CharactersCutByAReadAreDrawnWhole) {
  const std::string kOutputs[] = {
      "x \xc3\xa4 end",
      "x \xe4\xb8\xad end",
      "x a\xcc\x88\x1b[m\r\nnext",
      "ab \xe4\xb8\xad\xc3\xa9\xcc\x88 cd\r\nx\xf0\x9f\x98\x80y",
      "\xe4\xb8\xad\xc3\xa4 end",
      "\xe4\xb8\xad\xe3\x80\xaa end",
  };
  for (const std::string& output : kOutputs) {
    SCOPED_TRACE(printable(output));
    const std::string all = "\x1b[?1049h" + output;
    Screen whole(5, 40);
    whole.feed(bytes_of(all));
    const std::string expected = printable(text_of(whole.state_formatted()));
    EXPECT_EQ(expected.find("\\xef\\xbf\\xbd"), std::string::npos);
    for (size_t cut = 1; cut < all.size(); ++cut) {
      expect_cut_invariant(5, 40, {{Step::Output, all.substr(0, cut)}, {Step::Output, all.substr(cut)}});
    }
    expect_cut_invariant(5, 40, chunked(all, {1}));
  }
}

// A read that ended after a character drawn in the last column, with the
// next read beginning with its combining mark, once put the mark alone at
// the start of the next row and everything after it a line lower.
TEST(ScreenCuts, MarkAfterAPendingWrapJoinsItsCharacter) {
  const std::string output = "xxxxxxxend\xcc\x88\x1b[m\r\nnext";
  for (size_t cut = 1; cut < output.size(); ++cut) {
    expect_cut_invariant(4, 10, {{Step::Output, output.substr(0, cut)}, {Step::Output, output.substr(cut)}});
  }
  Screen screen(4, 10);
  screen.feed(bytes_of(output));
  const std::string redraw = text_of(screen.state_formatted());
  EXPECT_NE(redraw.find("d\xcc\x88"), std::string::npos) << printable(redraw);
  EXPECT_NE(redraw.find("\x1b[2;1Hnext"), std::string::npos) << printable(redraw);
}

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

std::string numbered_lines(int from, int count, std::string_view end = "\r\n") {
  std::string out;
  for (int i = from; i < from + count; ++i) out += fmt::format("line {}{}", i, end);
  return out;
}

// Streams on the edges of what a terminal does, and inputs that once broke
// the screen, each fed whole, a byte at a time and in odd chunks.
TEST(ScreenCuts, EdgeCases) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string output;
  };
  const Case kCases[] = {
      {"exactly 2 x rows line feeds after the CR", 6, 20, "x\r" + repeat("ab\n", 12)},
      {"one line feed short of 2 x rows", 6, 20, "x\r" + repeat("ab\n", 11) + "c"},
      {"2 x rows plain lines", 6, 20, numbered_lines(0, 12) + numbered_lines(12, 12)},
      {"line feeds without a CR", 5, 10, "first" + repeat("\n", 30) + "x"},
      {"margin set then reset", 8, 20,
       numbered_lines(0, 20) + "\x1b[3;6r" + numbered_lines(20, 30) + "\x1b[r" +
           numbered_lines(50, 40)},
      {"pen set long before the visible lines", 5, 20,
       "\x1b[1;4;38;5;200;48;2;1;2;3m" + numbered_lines(0, 200) + "\x1b[22mtail"},
      {"pen reset and set again in the dropped part", 5, 20,
       "\x1b[31m" + numbered_lines(0, 20) + "\x1b[m\x1b[42m" + numbered_lines(20, 30)},
      {"cursor below the bottom margin while lines come", 10, 20,
       "\x1b[2;5r\x1b[9;1H" + numbered_lines(0, 60)},
      {"cursor above the top margin", 10, 20, "\x1b[4;8r\x1b[1;1H" + numbered_lines(0, 60)},
      {"left and right margins", 8, 20,
       "\x1b[?69h\x1b[3;10s" + numbered_lines(0, 40) + "\x1b[?69l" + numbered_lines(40, 40)},
      {"origin mode inside margins", 8, 20,
       "\x1b[2;6r\x1b[?6h\x1b[3;1H" + numbered_lines(0, 40) + "\x1b[r" + numbered_lines(40, 30)},
      {"wrap pending at the CR", 4, 5, repeat("abcde\r\n", 3) + repeat("abcde\rxy\n", 12)},
      {"wide character filling a narrow screen", 3, 2, repeat("\xe4\xb8\xad\r\n", 20) + "z"},
      {"wide character in three columns", 3, 3, repeat("ab\xe4\xb8\xad\r\n", 20) + "z"},
      {"combining character after a line feed", 4, 10,
       "e\r" + repeat("\n", 9) + "\xcc\x81" + repeat("x\r\n", 9)},
      {"combining character joined at the end of a line", 4, 10,
       repeat("e\xcc\x81\r\n", 20) + "z"},
      {"double-width row then lines", 6, 20, "\x1b#6wide\r\n" + numbered_lines(0, 40)},
      {"single shift then lines", 5, 20, "\x1b(0\x1bN" + numbered_lines(0, 20) + "q"},
      {"graphics set in use", 5, 20, "\x1b(0" + numbered_lines(0, 30) + "\x1b(Bq"},
      {"shifted out", 5, 20, "\x1b)0\x0e" + numbered_lines(0, 30) + "\x0fq"},
      {"text split from its character set", 5, 20, "abc\xe4\xb8" + repeat("\xad\r\n", 30)},
      {"insert mode and lines", 5, 20, "\x1b[4h" + numbered_lines(0, 30) + "x"},
      {"newline mode", 5, 20, "\x1b[20h" + numbered_lines(0, 30, "\n") + "x"},
      {"no autowrap", 5, 8, "\x1b[?7l" + numbered_lines(100000, 30) + "x"},
      {"tab stops changed before", 5, 30, "\x1b[3g\x1b[5G\x1bH\r" + repeat("\ta\tb\r\n", 30)},
      {"title between lines", 5, 20,
       numbered_lines(0, 15) + "\x1b]0;title\x07" + numbered_lines(15, 15)},
      {"alternate screen and back", 5, 20,
       numbered_lines(0, 20) + "\x1b[?1049h" + numbered_lines(20, 20) + "\x1b[?1049l" +
           numbered_lines(40, 20)},
      {"full reset among lines", 5, 20,
       "\x1b[5;8r" + numbered_lines(0, 10) + "\x1b" "c" + numbered_lines(10, 20)},
      {"C1 control as UTF-8", 5, 20, numbered_lines(0, 12) + "\xc2\x85" + numbered_lines(12, 12)},
      {"invalid UTF-8", 5, 20, "\xc3(" + numbered_lines(0, 15) + "\xff" + numbered_lines(15, 15)},
      {"insert mode edits within the row", 4, 20,
       repeat("0123456789", 6) + "\x1b[4h\x1b[1;3Habcdef\x1b[2;1H\x1b[31mxyzw\r\nlong run here"},
      {"insert mode run up to the last column", 3, 10,
       repeat("0123456789", 3) + "\x1b[4h\x1b[1;4Habcdefg\x1b[2;4Habcdef\x1b[3;5Habcdefgh"},
      {"insert mode run with a wrap pending", 3, 10,
       "\x1b[4h\x1b[1;10Habcdef\x1b[?7l\x1b[2;9Habcdef\x1b[?7h\x1b[3;9H\xe4\xb8\xad" "abcde"},
      {"insert mode run outside the margins", 6, 20,
       repeat("0123456789", 12) + "\x1b[4h\x1b[2;4r\x1b[5;3Habcdef\x1b[1;1Hghijkl\x1b[3;1Hmnopq"},
      {"insert mode run beside left and right margins", 4, 20,
       repeat("0123456789", 8) + "\x1b[4h\x1b[?69h\x1b[5;15s\x1b[1;7Habcdef\x1b[2;2Hghijk"
       "\x1b[3;16Hlmno\x1b[5;20s\x1b[4;6Hpqrst\x1b[?69l\x1b[4;1Huvwxyz"},
      {"insert mode run on a double-width row", 3, 20,
       "\x1b#6" + repeat("0123456789", 1) + "\x1b[4h\x1b[1;2Habcdef\x1b#5\x1b[1;2Hghijkl"},
      {"insert mode run after a lead byte or a single shift", 3, 20,
       "\x1b[4h\x1b[1;2H\xc3\x07" "abcdef\x1b*0\x1bNqrstu\x1b(0abcdef\x1b(B"},
      {"insert mode run after text of another decoder", 3, 20,
       "\x1b[4h\xc3\xa9" "abcdef\r\n\xe4\xb8\xad" "abcdef\xc3\xa9\r\nabcdef\xc3\xa9gh"},
      {"insert mode set and reset among runs", 3, 20,
       "\x1b[4habcdef\x1b[4;20labcdef\x1b[4;1hxyzwv\x1b[!pabcdef\x1b[4hghijk\x1b" "cabcdef"},
      // A single shift decodes its character by the set's own decoder,
      // which may hold a 0xC2 from an earlier shifted character or run:
      // with a byte from 0x80 to 0x9F that is a C1 control, which libvterm
      // draws with a width of -1, its cursor going off the grid.
      {"C1 control after a shifted lead byte", 3, 10, "x\x1bN\xc2\x1bN\x9dyz\x1bN\xc2\x1bN\x85"},
      {"C1 control after a lead byte in a shifted-in set", 3, 10, "\x1bnA\xc2\x1bN\x85\x1bOb"},
      {"C1 control after a shifted character's run", 3, 10,
       "\x1b[4h\x1bN\xcc" "a\xc2\r\x85\x85"},
      {"C1 control after a shift through a broken sequence", 3, 10,
       "\x1bn\x1b[4h-\xe4\x1b[\x81\xc2\x1bN\xe2\r\x83\x9d"},
      {"insert mode run after a shifted character", 3, 30,
       "\x1b[4hR\xc3\x1b[\x1bO\x1b[r?/Fn" + repeat("x", 10)},
      {"more than 16 parameters", 4, 20,
       numbered_lines(0, 10) + "\x1b[" + repeat("1;", 30) + "31mred\r\n" + numbered_lines(10, 10)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<size_t>& sizes :
         std::vector<std::vector<size_t>>{{c.output.size()}, {1}, {7, 3, 64}, {4096}}) {
      expect_cut_invariant(c.rows, c.cols, chunked(c.output, sizes));
      if (HasFatalFailure()) return;
    }
  }
}

// CSI sequences of every shape, well-formed or not, among lines that scroll
// off, each fed whole, a byte at a time and in odd chunks.
TEST(ScreenCuts, SequencesOfEveryShape) {
  const std::string kSequences[] = {
      "\x1b[m",           "\x1b[1;31m",      "\x1b[38:2::1:2:3m",  "\x1b[>4;2m",
      "\x1b[?25l",        "\x1b[?25h",       "\x1b[1 q",           "\x1b[!p",
      "\x1b[4;5H",        "\x1b[2;4r",       "\x1b[1;2;3\x7f" "4m",   "\x1b[3\r1m",
      "\x1b[3\n1m",       "\x1b[3\x18m",     "\x1b[3\x1b[1m",      "\x1b[3\xc3\xa9m",
      "\x1b[1;2<m",       "\x1b[1 2m",       "\x1b[1;?m",          "\x1b[ m",
      "\x1b[\x80",        "\x1b[12\x7e",     "\x1b[;;;m",          "\x1b[" + repeat("1;", 15) + "4m",
      "\x1b[" + repeat("1;", 16) + "4m",    "\x1b[" + repeat(";", 15) + "m",
  };
  for (const std::string& sequence : kSequences) {
    SCOPED_TRACE(printable(sequence));
    const std::string output = "\x1b[32m" + numbered_lines(0, 14) + sequence + "x" +
                               numbered_lines(14, 14) + sequence + sequence +
                               numbered_lines(28, 14) + sequence;
    for (const std::vector<size_t>& sizes :
         std::vector<std::vector<size_t>>{{output.size()}, {1}, {7, 3, 64}, {5, 2}}) {
      expect_cut_invariant(5, 20, chunked(output, sizes));
      if (HasFatalFailure()) return;
    }
  }
}

// A resize that finds a sequence under way must not break it: what follows
// the resize completes the sequence as if it had come whole before it.
TEST(ScreenCuts, ResizeInsideASequence) {
  struct Case {
    const char* name;
    std::string cut, rest, text;
  };
  const Case kCases[] = {
      {"SGR", "\x1b[3", "1m", "red"},
      {"cursor visibility", "\x1b[?2", "5l", "hidden"},
      {"title", "\x1b]0;ti", "tle\x07", "shown"},
      {"title ended by ESC backslash", "\x1b]2;a", "b\x1b\\", "shown"},
      {"ESC backslash cut in two", "\x1b]2;ab\x1b", "\\", "shown"},
      {"escape with intermediate", "\x1b(", "0", "qqq"},
  };
  // Text on the bottom row keeps libvterm from dropping the rows below the
  // cursor when the screen shrinks, which leaves the cursor above the top.
  const std::string setup = "\x1b[10;1Hbottom line\x1b[2;3H";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Screen cut(10, 20);
    cut.feed(bytes_of(setup + c.cut));
    cut.set_size(4, 20);
    cut.feed(bytes_of(c.rest + c.text));

    Screen whole(10, 20);
    whole.feed(bytes_of(setup + c.cut + c.rest));
    whole.set_size(4, 20);
    whole.feed(bytes_of(c.text));
    EXPECT_EQ(printable(text_of(cut.state_formatted())), printable(text_of(whole.state_formatted())));
  }
}

// A cursor saved on a larger screen comes back on the nearest cell.
TEST(ScreenCuts, RestoresASavedCursorInsideAShrunkScreen) {
  for (const char* restore : {"\x1b" "8", "\x1b[?1048l"}) {
    SCOPED_TRACE(printable(restore));
    const std::string save = std::string("\x1b[20;70H") + (restore[1] == '8' ? "\x1b" "7" : "\x1b[?1048h");
    Screen restored(24, 80);
    restored.feed(bytes_of(save + "\x1b[H"));
    restored.set_size(10, 40);
    restored.feed(bytes_of(std::string(restore) + "x\x1b[2@y"));
    Screen moved(24, 80);
    moved.feed(bytes_of(save + "\x1b[H"));
    moved.set_size(10, 40);
    moved.feed(bytes_of("\x1b[10;40Hx\x1b[2@y"));
    EXPECT_EQ(printable(text_of(restored.state_formatted())),
              printable(text_of(moved.state_formatted())));
  }
}

// A C1 control sent as UTF-8 is no character: it is dropped, however the
// reads cut it, also in insert mode.
TEST(ScreenCuts, DropsC1Controls) {
  const std::string sent = "\x1b[4hab\r\xc2\x85x\xc2\x9f\xc2\x85y";
  Screen expected(3, 10);
  expected.feed(bytes_of("\x1b[4hab\rxy"));
  for (size_t chunk : {sent.size(), size_t{1}}) {
    Screen screen(3, 10);
    for (size_t at = 0; at < sent.size(); at += chunk) {
      screen.feed(bytes_of(std::string_view(sent).substr(at, chunk)));
    }
    EXPECT_EQ(printable(text_of(screen.state_formatted())),
              printable(text_of(expected.state_formatted())));
  }
}

// Six combining marks some tables count two columns wide (and a model that
// added that to the character they join once overran its row). They are
// marks of no width: each lays out like U+0301 and is drawn back as itself.
// (U+302E and U+302F, spacing marks, are wide characters of their own.)
TEST(ScreenCuts, TakesWideCombiningMarksAsZeroWide) {
  constexpr std::string_view kWideMarks[] = {"\xe3\x80\xaa", "\xe3\x80\xab", "\xe3\x80\xac",
                                             "\xe3\x80\xad", "\xe3\x82\x99", "\xe3\x82\x9a"};
  constexpr std::string_view kNarrowMark = "\xcc\x81";
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string output;  // "M" stands for the mark
  };
  const Case kCases[] = {
      {"joined on a two-column screen", 3, 2, "dSM"},
      {"joined on a one-column screen", 3, 1, "dSMx"},
      {"forty on one character", 4, 80, "e" + repeat("M", 40)},
      {"forty on a double-width row", 4, 80, "\x1b#6e" + repeat("M", 40)},
      {"a stack in insert mode", 3, 10, "\x1b[4habc\rx" + repeat("M", 6) + "y"},
      {"one between characters", 3, 10, "aMb\r\n\xe4\xb8\xadMMc"},
      {"alone after a cursor move", 3, 10, "ab\x1b[1;5HMc"},
      {"in the last column", 3, 4, "abcdMMe"},
  };
  auto with = [](std::string_view text, std::string_view mark) {
    std::string out;
    for (char c : text) {
      if (c == 'M') {
        out += mark;
      } else {
        out += c;
      }
    }
    return out;
  };
  for (const Case& c : kCases) {
    for (std::string_view mark : kWideMarks) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, printable(mark)));
      Screen screen(c.rows, c.cols);
      screen.feed(bytes_of(with(c.output, mark)));
      Screen narrow(c.rows, c.cols);
      narrow.feed(bytes_of(with(c.output, kNarrowMark)));
      std::string expected = text_of(narrow.state_formatted());
      for (size_t at = expected.find(kNarrowMark); at != std::string::npos;
           at = expected.find(kNarrowMark, at)) {
        expected.replace(at, kNarrowMark.size(), mark);
      }
      EXPECT_EQ(printable(text_of(screen.state_formatted())), printable(expected));
      // Cut anywhere, a mark is taken as a character of its own or joined
      // without widening what it joins.
      expect_cut_invariant(c.rows, c.cols, chunked(with(c.output, mark), {1}));
      expect_cut_invariant(c.rows, c.cols, chunked(with(c.output, mark), {2, 1}));
    }
  }
}

// A byte 0xFE or 0xFF amid a mark's bytes, on rows too narrow for a wide
// character.
TEST(ScreenCuts, WideMarkAfterAReplacementStaysInItsRow) {
  const std::string kOutputs[] = {
      "a\xe3\xfe\x80\xaa", "a\xe3\x80\xff\xaa", "a\a\xe3\a\xfe\x80\xaa",
      "a\a\xe3\x82\x1b[m\xfe\x99" "b", "\x1b(Ba\xe3\a\xfe\x80\xab"};
  for (const std::string& output : kOutputs) {
    SCOPED_TRACE(printable(output));
    for (uint16_t cols : {1, 2, 3}) {
      expect_cut_invariant(3, cols, chunked(output, {output.size()}));
      expect_cut_invariant(3, cols, chunked(output, {1}));
    }
  }
}

// A cell keeps a few combining marks; the rest are dropped, however they
// come: in one run, one per run of text, or cut by reads.
TEST(ScreenCuts, CapsCombiningMarksOnACell) {
  const std::string mark = "\xcc\x81";
  Screen capped(3, 10);
  capped.feed(bytes_of("e" + repeat(mark, 5)));
  const std::string expected = printable(text_of(capped.state_formatted()));
  const std::string kFloods[] = {
      "e" + repeat(mark, 10000),
      "e" + repeat(mark + "\a", 10000),
      "e" + repeat(mark + "\x1b[m", 10000),
  };
  for (const std::string& flood : kFloods) {
    for (size_t read : {size_t{4096}, size_t{1}}) {
      Screen screen(3, 10);
      for (size_t at = 0; at < flood.size(); at += read) {
        screen.feed(bytes_of(std::string_view(flood).substr(at, read)));
      }
      EXPECT_EQ(printable(text_of(screen.state_formatted())), expected);
    }
  }
}

// REP draws the last graphic character again, within its row: not one of
// no width (nothing before any text), and never a wide one half past the
// row's end. A "Z" after each shows where the next character lands.
TEST(ScreenCuts, RepeatsOnlyWhatFits) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string output, same_as;
  };
  const std::string wide = "\xe4\xb8\xad";
  const Case kCases[] = {
      {"before any text", 3, 10, "\x1b[bx\x1b[3b", "xxxxZ"},
      {"after a mark that joins nothing", 3, 10, "ab\x1b[1;5H\xcc\x81\x1b[3b", "ab\x1b[1;5HbbbZ"},
      {"wide from the last column", 3, 10, wide + "\x1b[1;10H\x1b[b", wide + "\r\nZ"},
      {"wide up to the last column", 3, 10, wide + "\x1b[1;4H\x1b[9b",
       wide + "\x1b[1;4H" + repeat(wide, 3) + "\r\nZ"},
      {"wide up to the column before the last", 3, 9, wide + "\x1b[1;4H\x1b[9b",
       wide + "\x1b[1;4H" + repeat(wide, 3) + "\r\nZ"},
      {"ASCII", 3, 10, "ab\x1b[3b", "abbbbZ"},
      {"line drawing in colour", 3, 10, "\xe2\x94\x80\x1b[31m\x1b[4b",
       "\xe2\x94\x80\x1b[31m" + repeat("\xe2\x94\x80", 4) + "Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Screen screen(c.rows, c.cols);
    screen.feed(bytes_of(c.output + "Z"));
    Screen expected(c.rows, c.cols);
    expected.feed(bytes_of(c.same_as));
    EXPECT_EQ(printable(text_of(screen.state_formatted())),
              printable(text_of(expected.state_formatted())));
    expect_cut_invariant(c.rows, c.cols, chunked(c.output, {1}));
  }
}

// A CSI sequence with more parameters than the screen keeps is taken with
// its first 32.
TEST(ScreenCuts, KeepsThirtyTwoParameters) {
  const std::string sixteen = "\x1b[" + repeat("0;", 30) + "1;4";
  const std::string kept = sixteen + "mx";
  const std::string sent = sixteen + repeat(";31;42", 40) + "mx";
  for (size_t chunk : {sent.size(), size_t{1}, size_t{5}}) {
    Screen screen(3, 20);
    for (size_t at = 0; at < sent.size(); at += chunk) {
      screen.feed(bytes_of(std::string_view(sent).substr(at, chunk)));
    }
    Screen expected(3, 20);
    expected.feed(bytes_of(kept));
    EXPECT_EQ(text_of(screen.state_formatted()), text_of(expected.state_formatted()));
  }
}

// The combining characters of generated output, with marks some tables
// count two columns wide.
constexpr std::string_view kCombining[] = {
    "\xcc\x81", "\xcc\x88", "\xe2\x83\x9d", "\xd6\xb0", "\xe3\x80\xaa",
    "\xe3\x80\xaf", "\xe3\x82\x99", "\xe3\x82\x9a", "\xe2\x81\xaa", "\xe0\xbd\xb7"};

// Generated output: every kind of sequence the screen meets, mixed with
// runs of plain lines long enough to be skipped.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  uint16_t size(int most) { return static_cast<uint16_t>(chance(3) ? below(3) : 1 + below(most)); }

  std::string output(int pieces, int rows, int cols) {
    std::string out;
    for (int i = 0; i < pieces; ++i) any_piece(out, rows, cols);
    return out;
  }

  void any_piece(std::string& out, int rows, int cols) {
    switch (below(26)) {
      case 0:
      case 1:
      case 2:
        for (int n = 1 + below(3 * rows + 3); n > 0; --n) line(out, cols);
        break;
      case 3:
        line(out, cols * (2 + below(3)));
        break;
      case 4:
        out += repeat("\t", 1 + below(3));
        text(out, below(6));
        break;
      case 5:
        sgr(out);
        break;
      case 6:
        out += fmt::format("\x1b[{};{}H", below(rows + 3), below(cols + 3));
        break;
      case 7: {
        static constexpr std::string_view kMoves[] = {"A", "B", "C", "D", "E", "F", "G", "d"};
        out += fmt::format("\x1b[{}{}", below(6), kMoves[below(8)]);
        break;
      }
      case 8: {
        // With the selective erases, which spare protected cells.
        static constexpr std::string_view kErase[] = {"J",  "0J", "1J", "2J", "K",  "1K", "2K",
                                                      "3X", "2@", "2P", "L",  "2M", "S",  "T",
                                                      "b",  "7b", "?J", "?1J", "?2K", "?K"};
        out += fmt::format("\x1b[{}", kErase[below(static_cast<int>(std::size(kErase)))]);
        break;
      }
      case 9:
        out += chance(30) ? std::string("\x1b[r") : fmt::format("\x1b[{};{}r", below(rows + 1), below(rows + 2));
        break;
      case 10:
        out += chance(40) ? std::string(chance(50) ? "\x1b[?69h" : "\x1b[?69l")
                          : fmt::format("\x1b[{};{}s", below(cols + 1), below(cols + 2));
        break;
      case 11:
        out += chance(50) ? "\x1b[?6h" : "\x1b[?6l";
        break;
      case 12:
        out += chance(50) ? "\x1b[4h" : "\x1b[4l";
        break;
      case 13: {
        static constexpr std::string_view kScreens[] = {"\x1b[?1049h", "\x1b[?1049l", "\x1b[?1047h",
                                                        "\x1b[?1047l", "\x1b[?47h"};
        out += kScreens[below(5)];
        break;
      }
      case 14:
        out += chance(30) ? "\x1b" "c" : "\x1b[!p";
        break;
      case 15:
        out += fmt::format("\x1b]{};title {}{}", below(3), below(100), chance(50) ? "\x07" : "\x1b\\");
        break;
      case 16: {
        static constexpr std::string_view kCharsets[] = {"\x1b(0", "\x1b(B", "\x1b)0", "\x0e", "\x0f",
                                                         "\x1bN", "\x1bO", "\x1b(A", "\x1bn"};
        out += kCharsets[below(9)];
        break;
      }
      case 17: {
        static constexpr std::string_view kLines[] = {"\x1b#6", "\x1b#3", "\x1b#5", "\x1b#8"};
        out += kLines[below(4)];
        break;
      }
      case 18: {
        static constexpr std::string_view kOther[] = {"\x1bH", "\x1b[3g", "\x1b[g", "\x1b" "7",
                                                      "\x1b" "8", "\x1b" "D", "\x1bM", "\x1b" "E",
                                                      "\x1b[?7l", "\x1b[?7h", "\x1b[20h",
                                                      "\x1b[20l", "\x1b[?25l", "\x1b[?5h",
                                                      "\x1b[1\"q", "\x1b[0\"q"};
        out += kOther[below(static_cast<int>(std::size(kOther)))];
        break;
      }
      case 19: {
        static constexpr std::string_view kOdd[] = {"\xc2\x85", "\xff", "\xc3", "\x80", "\x07",
                                                    "\x0b", "\x00", "\x7f", "\x1b", "\x18",
                                                    "\xf8\x88\x80\x80\x80", "\xed\xa0\x80"};
        const std::string_view odd = kOdd[below(12)];
        // (A lone ESC makes a sequence of whatever follows, a single shift
        // or a designation among them.)
        out += odd;
        break;
      }
      case 20:
        out += "\r";
        if (chance(50)) out += "\n";
        break;
      case 21:
        out += repeat("\b", 1 + below(3));
        break;
      case 22:
        out += "\x1b[" + repeat("1;", 15 + below(5)) + "m";
        break;
      case 24:
        // Characters, marks above all, whose bytes come apart, broken by
        // controls and escape sequences. Sometimes more marks in a row
        // than a character takes.
        text(out, 1);
        for (int n = chance(30) ? 10 + below(30) : 1 + below(4); n > 0; --n) split_character(out);
        break;
      case 23:
        // An edit in insert mode, as a full-screen program makes them.
        out += fmt::format("\x1b[4h\x1b[{};{}H", 1 + below(rows + 1), 1 + below(cols + 1));
        if (chance(30)) sgr(out);
        text(out, below(cols + 2));
        break;
      default:
        text(out, below(cols + 1));
        break;
    }
  }

 private:
  void line(std::string& out, int length) {
    if (chance(30)) sgr(out);
    text(out, below(length + 1));
    if (chance(20)) sgr(out);
    static constexpr std::string_view kEnds[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\n", "\r"};
    out += kEnds[below(6)];
  }

  void text(std::string& out, int length) {
    static constexpr std::string_view kWide[] = {"\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xef\xbc\xa1"};
    static constexpr std::string_view kOther[] = {"\xc3\xa9", "\xe2\x94\x80", "\xc2\xa0",
                                                  "\xef\xbf\xbd"};
    for (int i = 0; i < length; ++i) {
      const int kind = below(40);
      if (kind == 0) {
        out += kWide[below(3)];
      } else if (kind == 1 || kind == 3) {
        out += kCombining[below(10)];
      } else if (kind == 2) {
        out += kOther[below(4)];
      } else {
        out += static_cast<char>(0x20 + below(95));
      }
    }
  }

  void split_character(std::string& out) {
    static constexpr std::string_view kCharacters[] = {
        "\xcc\x81", "\xcc\x81", "\xe2\x83\x9d", "\xe3\x80\xaa", "\xf0\x9d\x85\xa5",
        "\xe4\xb8\xad", "\xc3\xa9", "\xc2\x85"};
    static constexpr std::string_view kBetween[] = {"\a", "\a", "\x1b[m", "\x1b[1;31m", "\r",
                                                    "\x1b[C", "\x00", "\xfe", "\x1bN", "a"};
    const std::string_view c = kCharacters[below(8)];
    for (size_t k = 0; k < c.size(); ++k) {
      out += c[k];
      if (k + 1 < c.size() && chance(40)) out += kBetween[below(10)];
      if (chance(3)) return;  // broken off
    }
  }

  void sgr(std::string& out) {
    switch (below(8)) {
      case 0: out += "\x1b[m"; break;
      case 1: out += "\x1b[0m"; break;
      case 2: out += fmt::format("\x1b[{}m", 30 + below(8) + (chance(30) ? 60 : 0)); break;
      case 3: out += fmt::format("\x1b[{};5;{}m", chance(50) ? 38 : 48, below(256)); break;
      case 4: out += fmt::format("\x1b[38;2;{};{};{}m", below(256), below(256), below(256)); break;
      case 5: {
        static constexpr std::string_view kAttrs[] = {"1", "3", "4", "5", "7", "9", "22", "23",
                                                      "24", "27", "4:3", "11", "10", "39", "49"};
        out += fmt::format("\x1b[{}m", kAttrs[below(15)]);
        break;
      }
      case 6: out += fmt::format("\x1b[{};{}m", 40 + below(8), 1 + below(9)); break;
      default: out += "\x1b[;1m"; break;
    }
  }

  std::mt19937 rng_;
};

// A generated run: the size to start with and the steps.
struct Generated {
  uint16_t rows = 0, cols = 0;
  std::vector<Step> steps;
};

// A few thousand pieces of output, cut into chunks of random sizes (every
// byte position can end one), with resizes and looks at random points.
Generated generate(uint32_t seed) {
  Generator gen(seed);
  Generated run;
  uint16_t rows = run.rows = gen.size(30);
  uint16_t cols = run.cols = gen.size(90);
  for (int round = gen.below(6) + 1; round > 0; --round) {
    const std::string output = gen.output(5 + gen.below(25), std::max<int>(rows, 1),
                                          std::max<int>(cols, 1));
    for (size_t at = 0; at < output.size();) {
      size_t size = std::min<size_t>(1 + gen.below(gen.chance(50) ? 16 : 4096), output.size() - at);
      run.steps.push_back({Step::Output, output.substr(at, size)});
      at += size;
      if (gen.chance(5)) run.steps.push_back({Step::Look, ""});
    }
    if (gen.chance(60)) {
      rows = gen.size(30);
      cols = gen.size(90);
      run.steps.push_back({Step::Resize, "", rows, cols});
    }
    if (gen.chance(50)) run.steps.push_back({Step::Look, ""});
  }
  return run;
}

void report(const Generated& run) {
  std::string all;
  for (const Step& s : run.steps) {
    all += s.kind == Step::Output   ? s.bytes
           : s.kind == Step::Resize ? fmt::format("<resize {}x{}>", s.rows, s.cols)
                                    : std::string("<look>");
  }
  ADD_FAILURE() << fmt::format("{}x{}: ", run.rows, run.cols) << printable(all).substr(0, 4000);
}

// The seeds of a generated test: 1 to `count`, or as SCREEN_SEEDS says
// ("first,count"), to run many more by hand.
std::pair<uint32_t, uint32_t> seeds_to_run(uint32_t count) {
  uint32_t first = 1;
  if (const char* given = std::getenv("SCREEN_SEEDS")) {
    std::sscanf(given, "%u,%u", &first, &count);
  }
  return {first, count};
}

// Every kind of output, cut anywhere (inside characters, sequences,
// strings and marks), looked at and resized anywhere.
TEST(ScreenCuts, GeneratedOutputIsCutInvariant) {
  const auto [first_seed, seeds] = seeds_to_run(1000);
  for (uint32_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    const Generated run = generate(seed);
    SCOPED_TRACE(fmt::format("seed {}", seed));
    expect_cut_invariant(run.rows, run.cols, run.steps);
    if (HasFatalFailure()) return report(run);
  }
}

}  // namespace
