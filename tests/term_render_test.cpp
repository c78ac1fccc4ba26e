// The redraw as a client sees it: a state, its redraw fed to a fresh
// engine of the same size, then the same further output fed to both
// (tests/support/term_round_trip.h says what is compared and what cannot
// be). One hand-written state per feature, then generated streams cut at
// random points.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "term/render.h"
#include "term/state.h"
#include "tests/support/term_round_trip.h"
#include "tests/support/term_stream_gen.h"

namespace zelvo::testing {
namespace {

using term::Terminal;

void feed(Terminal& t, const std::string& bytes) {
  t.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct Case {
  const char* name;
  uint16_t rows;
  uint16_t cols;
  std::string before;   // the state redrawn
  std::string further;  // what lands after the redraw
};

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

const Case kCases[] = {
    {"margins and origin", 24, 80, "\x1b[5;10r\x1b[?6h\x1b[3;1Hhello", "\n\n\n\n\n\n\n\nscroll\x1b[Hhome\x1b[20;1Hlow"},
    {"left/right margins", 10, 40, "\x1b[?69h\x1b[5;20s\x1b[?6h\x1b[2;3Habc", "\x1b[1;14H0123456789xyz\n\n\x1b[L"},
    {"left/right margins kept with DECLRMM off", 10, 40, "\x1b[?69h\x1b[5;20s\x1b[?69l", "\x1b[?69h\x1b[1;1Hin"},
    {"insert mode", 24, 80, "abcdef\x1b[4h\x1b[1;3H", "XY"},
    {"autowrap off", 24, 80, "\x1b[?7l\x1b[1;75H", "0123456789abc"},
    {"pending wrap", 24, 80, repeat('x', 80), "NEXT"},
    {"pending wrap on the last row", 3, 10, "\x1b[3;1H" + repeat('y', 10), "Z"},
    {"pending wrap then autowrap off", 3, 10, repeat('y', 10) + "\x1b[?7l", "Z"},
    {"pending wrap after a wide character", 3, 10, "12345678\xe4\xb8\x80", "Z"},
    {"pending wrap on an erased cell", 3, 10, repeat('y', 10) + "\x1b[X", "Z"},
    {"pending wrap on a double-width row", 3, 10, "\x1b#6abcde", "Z"},
    {"saved cursor with pen and sets", 24, 80,
     "\x1b[3;5H\x1b[1;31m\x1b)0\x0e\x1b[1\"q\x1b[?6h\x1b" "7\x1b[m\x0f\x1b[0\"q\x1b[?6l\x1b[10;1H",
     "\x1b" "8qqq\x1b[m\x0f" "abc"},
    {"saved cursor with a wrap pending", 3, 10, repeat('y', 10) + "\x1b" "7\x1b[H", "\x1b" "8N"},
    {"saved cursor in origin mode, outside the margins set after", 10, 20,
     "\x1b[?6h\x1b[3;5H\x1b" "7\x1b[?6l\x1b[6;8r", "\x1b" "8A\x1b[2;2HB"},
    {"cursor outside the margins in origin mode", 10, 20, "\x1b[?6h\x1b[3;5H\x1b" "7\x1b[?6l\x1b[6;8r\x1b" "8",
     "A"},
    {"DEC line drawing in G0", 24, 80, "\x1b(0lqqk", "x\x1b(Bx"},
    {"line drawing shifted in from G1", 24, 80, "\x1b)0\x0e", "lqk\x0f" "abc"},
    {"G2 and G3 locked and single-shifted", 24, 80, "\x1b*0\x1b+A\x1bn", "q\x1bO#q\x1bo#"},
    {"a single shift waiting", 24, 80, "\x1b*0\x1bN", "qq"},
    {"a single shift waiting in the saved cursor", 4, 10, "\x1b*0\x1bN\x1b" "7\x1b[m", "q\x1b" "8qq"},
    {"tab stops", 24, 80, "\x1b[3g\x1b[1;5H\x1bH\x1b[1;13H\x1bH\r", "\ta\tb\tc"},
    {"tab stops cleared", 24, 80, "\x1b[3g", "\ta"},
    {"protected cells", 24, 80, "\x1b[1\"qPROT\x1b[0\"qopen\x1b[1\"q", "\x1b[?2Kx\x1b[2;1Hy\x1b[?2J"},
    {"double-width rows", 24, 80, "\x1b#6wide\n\r\x1b#3top\n\r\x1b#4top\n\r\x1b[44m\x1b#6\x1b[m", "more\x1b[1;30Hx\x1b#5"},
    {"wide characters", 3, 10, "\xe4\xb8\x80\xe4\xb8\x80" "ab\xe4\xb8\x80" "c", "\x1b[1;2Hx\x1b[1;1H\xf0\x9f\x98\x80"},
    {"a wide character's right half written over", 3, 10, "\xe4\xb8\x80\x1b[1;2Hx", "\x1b[1;1H" "ab"},
    {"a wide character at the last columns", 3, 10, "\x1b[1;9H\xe4\xb8\x80", "\xe4\xb8\x80"},
    {"combining marks", 24, 80, "e\xcc\x81 a\xcc\x88\xcc\x81", "\xcc\x88z"},
    {"a mark split from its character", 24, 80, "abce", "\xcc\x81 x"},
    {"erased cells in pens", 5, 20, "\x1b[44m\x1b[2K\x1b[2;3H\x1b[41;1m\x1b[5X\x1b[3;1H\x1b[42m\x1b[K\x1b[m",
     "\x1b[2;4Hz"},
    {"alignment pattern", 5, 20, "\x1b[31m\x1b#8\x1b[m", "\x1b[3;3Hx"},
    {"faint and the other attributes", 5, 40,
     "\x1b[2mfaint\x1b[22;3mit\x1b[4:3mcurl\x1b[21mdbl\x1b[5;7;8;9;12mx\x1b[38;2;1;2;3;48;5;200my", "z\x1b[mw"},
    {"pen at the end", 5, 20, "\x1b[1;38;5;100;48;2;9;8;7m", "pen"},
    {"input modes", 5, 20, "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1004h\x1b[?1002h\x1b[?1006h\x1b[?5h\x1b[20h", "a\nb"},
    {"mouse encoding with no tracking", 5, 20, "\x1b[?1015h", ""},
    {"cursor hidden", 5, 20, "\x1b[?25l\x1b[3;4H", "x"},
    {"1x1", 1, 1, "ab", "c\r\nd"},
    {"1024 wide", 3, 1024, "left\x1b[2;1000Hright" + repeat('r', 30), "\x1b[3;1020Hxxxxxxxxx"},
    {"1024 by 1024", 1024, 1024, "\x1b[1024;1024Hz\x1b[512;1H\x1b[45m\x1b[K", "\n!"},
    {"alternate screen", 24, 80, "primary\x1b[?1049h\x1b[2;3Halt\x1b[1;31m", "x\x1b[?1049ly"},
    {"alternate screen kept", 24, 80, "primary\x1b[?1047h\x1b[2;3Halt", "x"},
    {"size 0", 0, 80, "text\x1b[?1h", ""},
};

TEST(TermRender, RoundTripOfEachFeature) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Terminal a(c.rows, c.cols);
    feed(a, c.before);
    bool limited = false;
    EXPECT_EQ(check_round_trip(a, c.further, &limited), "");
    // Only the states built to show what cannot be carried are limited.
    const bool expect_limited = std::string(c.name) == "cursor outside the margins in origin mode" ||
                                std::string(c.name) == "size 0";
    EXPECT_EQ(limited, expect_limited);
  }
}

// The redraw of the redraw is the same bytes: nothing the redraw draws
// comes out differently once drawn.
TEST(TermRender, RedrawIsAFixedPoint) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Terminal a(c.rows, c.cols);
    feed(a, c.before);
    auto b = redrawn(a);
    if (!limits_of(a).further) continue;
    EXPECT_EQ(term::render(*b), term::render(a));
  }
}

// A client's terminal left in any state: the redraw resets what would
// change how it lands.
TEST(TermRender, ResetsTheReceivingTerminal) {
  const std::string dirty =
      "\x1b[5;10r\x1b[?6h\x1b[4h\x1b(0\x1b)0\x0e\x1b[?7l\x1b[1;31m\x1b[1\"q\x1b#6\x1b[20h\x1b[?5h\x1b[?1003h"
      "\x1b[?1006h\x1b=\x1b[?25l\x1b[?1h\x1b[?2004hjunk";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Terminal a(c.rows, c.cols);
    feed(a, c.before);
    const RoundTripLimits limits = limits_of(a);
    Terminal b(c.rows, c.cols);
    feed(b, dirty);
    std::string bytes = a.modes().alternate_screen ? "\x1b[?1049h" : "";
    term::render(a, bytes);
    feed(b, bytes);
    EXPECT_EQ(round_trip_difference(a, b, limits), "");
  }
}

TEST(TermRender, UniformRowsCostOneSequence) {
  Terminal t(1024, 1024);
  EXPECT_LT(term::render(t).size(), 300u);  // blank: nothing drawn per row
  feed(t, "\x1b[44m\x1b[2J");
  const std::string erased = term::render(t);
  EXPECT_LT(erased.size(), 1024u * 16);  // one erase per row
}

// Generated streams, cut at a random point, redrawn, then the same further
// output: this is what shows that margins, origin, insert, autowrap, the
// pending wrap, the saved cursor and the sets carry. The further output
// starts with a character: which character a REP repeats, and whether a
// mark would join the one before the cursor, is the engine's own
// (unexposed) state, set the same way in both by drawing one.
TEST(TermRender, RoundTripOfGeneratedStreams) {
  struct Size {
    uint16_t rows, cols;
  };
  const Size kSizes[] = {{24, 80}, {6, 12}, {1, 1}, {2, 3}, {10, 41}, {3, 1024}};
  int compared = 0;
  int limited_count = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    const Size size = kSizes[seed % std::size(kSizes)];
    TermStreamGenerator gen(seed, size.rows, size.cols);
    std::mt19937 rng(seed);
    const std::string before = gen.make(20 + static_cast<int>(rng() % 200));
    const std::string further = "x" + gen.make(30);
    Terminal a(size.rows, size.cols);
    feed(a, before);
    bool limited = false;
    const std::string d = check_round_trip(a, further, &limited);
    ASSERT_EQ(d, "") << "seed " << seed;
    ++compared;
    limited_count += limited ? 1 : 0;
  }
  // The limits are the exception, not the rule.
  EXPECT_LT(limited_count, compared / 10);
}

}  // namespace
}  // namespace zelvo::testing
