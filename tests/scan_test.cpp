#include "shim/scan.h"

#include "proto/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bytes_text.h"

namespace zelvo::scan {

void PrintTo(const ShellHook& hook, std::ostream* out) {
  *out << "{" << hook.name << " [" << hook.start << ", " << hook.end << ")}";
}

void PrintTo(const ScanEvents& events, std::ostream* out) {
  *out << "{boundaries " << testing::PrintToString(events.boundaries) << ", hooks "
       << testing::PrintToString(events.hooks) << ", title "
       << testing::PrintToString(events.title) << ", cwd " << testing::PrintToString(events.cwd)
       << ", alt_screen " << testing::PrintToString(events.alt_screen) << "}";
}

namespace {

using test_support::bytes_of;

// Octal escapes end after three digits, so these splice safely into literals.
#define ESC "\033"
#define BEL "\a"
#define ST ESC "\\"
#define CAN "\030"
#define SUB "\032"
#define C1_DCS "\220"
#define C1_CSI "\233"
#define C1_ST "\234"
#define C1_OSC "\235"

ScanEvents scan(std::string_view output, uint64_t base = 0) {
  Scanner scanner;
  return scanner.feed(base, bytes_of(output));
}

// What one call would have reported for the events of two consecutive calls.
void merge_into(ScanEvents& into, ScanEvents later) {
  into.boundaries.insert(into.boundaries.end(), later.boundaries.begin(), later.boundaries.end());
  into.hooks.insert(into.hooks.end(), later.hooks.begin(), later.hooks.end());
  if (later.title) into.title = later.title;
  if (later.cwd) into.cwd = later.cwd;
  if (later.alt_screen) into.alt_screen = later.alt_screen;
}

std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string hook_dcs(std::string_view json, std::string_view end = ST) {
  return ESC "P$d" + hex(json) + std::string(end);
}

std::string title_of(std::string_view output) { return scan(output).title.value_or("<none>"); }

TEST(Scanner, OutputWithoutSequencesOfInterestYieldsNothing) {
  for (std::string_view output : {
           std::string_view(""),
           std::string_view("plain text\r\nwith lines\tand tabs\b"),
           std::string_view("caf\xc3\xa9 \xe2\x9d\xa4 \xf0\x9f\x98\x80 and a stray \xff byte"),
           std::string_view(ESC "[1;31mred" ESC "[0m " ESC "7" ESC "8" ESC "(B" ESC "[2J" ESC "[H"),
           std::string_view(ESC "]1;icon" BEL ESC "]8;;http://x/" ST ESC "]52;c;aGk=" BEL),
           std::string_view(ESC "Pq#0;2;0;0;0~-" ST ESC "P$q m" ST),
           // 8-bit introducers are not recognised.
           std::string_view(C1_CSI "?1049h" C1_OSC "2;title" BEL C1_OSC "133;A" BEL),
           std::string_view(C1_DCS "$d7b22686f6f6b223a2241227d" C1_ST),
       }) {
    SCOPED_TRACE(testing::PrintToString(output));
    EXPECT_EQ(scan(output), ScanEvents{});
  }
}

TEST(Scanner, Titles) {
  struct Case {
    std::string output;
    std::string title;  // "<none>": no title
  };
  std::string twenty = ESC "]2;";
  std::string fifteen;
  // Appended piece by piece: prepending a literal to a temporary string
  // ("p" + std::to_string(i)) draws a false -Wrestrict from g++ 12 at -O3.
  for (int i = 1; i <= 20; ++i) {
    const std::string part = std::string(i > 1 ? ";p" : "p").append(std::to_string(i));
    twenty += part;
    if (i <= 15) fifteen += part;
  }
  twenty += BEL;
  const Case cases[] = {
      {ESC "]0;hello" BEL, "hello"},
      {ESC "]2;hello" ST, "hello"},
      {ESC "]2;a;b;c" BEL, "a;b;c"},
      {ESC "]0;" BEL, ""},
      {ESC "]0" BEL, "<none>"},
      {ESC "]00;x" BEL, "<none>"},
      {ESC "]02;x" BEL, "<none>"},
      {ESC "]1;x" BEL, "<none>"},
      {ESC "]2;ab" CAN, "ab"},
      {ESC "]2;ab" SUB, "ab"},
      // ESC ends the OSC whatever follows it.
      {ESC "]2;ab" ESC "[m", "ab"},
      {twenty, fifteen},
      // C0 controls other than the terminators are left out; DEL and the
      // upper half are data, 0x9C (ST) included, which ends nothing here.
      {ESC "]2;a\tb\r\nc" BEL, "abc"},
      {ESC "]2;a\177b" BEL, "a\177b"},
      {ESC "]2;a" C1_ST "b" BEL, "a\xef\xbf\xbd" "b"},
      {ESC "]2;\xe2\x82\xac" BEL, "\xe2\x82\xac"},
      // Each ill-formed stretch becomes one U+FFFD.
      {ESC "]2;a\xff" "b" BEL, "a\xef\xbf\xbd" "b"},
      {ESC "]2;\xf0\x9f" "x" BEL, "\xef\xbf\xbd" "x"},
      {ESC "]2;\xf0\x80" BEL, "\xef\xbf\xbd\xef\xbf\xbd"},
      {ESC "]2;\xed\xa0\x80" BEL, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // The last title of a chunk wins.
      {ESC "]2;one" BEL "text" ESC "]0;two" ST, "two"},
      // SOS, PM and APC strings hide what looks like an OSC, up to an ESC.
      {ESC "_]2;no" BEL ST, "<none>"},
      {ESC "X" C1_OSC "2;no" BEL ESC "]2;yes" BEL, "yes"},
      {ESC "^abc" ESC "]2;yes" BEL, "yes"},
      // Bytes from 0x80 up are ignored right after ESC.
      {ESC "\xc3" "]2;t" BEL, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    EXPECT_EQ(title_of(c.output), c.title);
  }
}

TEST(Scanner, TitleSplitAcrossChunksIsReportedByTheLastChunk) {
  Scanner scanner;
  EXPECT_EQ(scanner.feed(0, bytes_of(ESC "]2;ab")), ScanEvents{});
  EXPECT_EQ(scanner.feed(6, bytes_of("c" BEL)).title, "abc");
  EXPECT_EQ(scanner.feed(8, bytes_of("more")), ScanEvents{});
}

TEST(Scanner, WorkingDirectoryFromFileUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> cwd;
  };
  const Case cases[] = {
      {"file:///home/u", "/home/u"},
      {"file://host/a%20b", "/a b"},
      {"file://host.example:22/srv", "/srv"},
      {"file://host", std::nullopt},
      {"file://", std::nullopt},
      {"file:///a%2", "/a%2"},
      {"file:///a%", "/a%"},
      {"file:///%zz", "/%zz"},
      {"file:///%2541", "/%41"},
      {"file:///%c3%A9", "/\xc3\xa9"},
      {"file:///%FF", std::nullopt},
      {"FILE:///x", std::nullopt},
      {"file:/x", std::nullopt},
      {"/x", std::nullopt},
      {"file:///a?b#c", "/a?b#c"},
      {"file:///a;b", "/a;b"},
      // Raw invalid bytes became U+FFFD before decoding, which is valid.
      {"file:///a\xff", "/a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(scan(ESC "]7;" + c.url + BEL).cwd, c.cwd);
  }
  EXPECT_EQ(scan(ESC "]07;file:///x" BEL).cwd, std::nullopt);
  EXPECT_EQ(scan(ESC "]7;file:///x" ST).cwd, "/x");
  EXPECT_EQ(scan(ESC "]7;file:///one" BEL ESC "]7;file:///two" BEL).cwd, "/two");
}

TEST(Scanner, PromptStartBoundary) {
  struct Case {
    std::string output;
    std::vector<uint64_t> boundaries;  // offsets from base 1000
  };
  const Case cases[] = {
      {"ab" ESC "]133;A" BEL, {1002}},
      {"ab" ESC "]133;A" ST, {1002}},
      {"ab" ESC "]133;A" CAN, {1002}},
      {ESC "]133;A;cl=m;aid=1" BEL, {1000}},
      {ESC "]133;Aextra" BEL, {1000}},
      {ESC "]133;B" BEL, {}},
      {ESC "]133;a" BEL, {}},
      {ESC "]133;" BEL, {}},
      {ESC "]133" BEL, {}},
      {ESC "]0133;A" BEL, {}},
      {ESC "]133;A" BEL "x" ESC "]133;A" ST, {1000, 1009}},
      // A 0x9D (here in U+2764, E2 9D A4) opens nothing; the OSC starts at
      // its ESC, whatever stands between.
      {ESC "]133;A;\xe2\x9d\xa4" BEL, {1000}},
      {ESC "]133;A;\xe2\x9d\xa4" ST, {1000}},
      {ESC C1_OSC C1_DCS C1_CSI "]133;A" ST, {1000}},
      {"\xe2\x9d\xa4" ESC "]133;A" ST, {1003}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    EXPECT_EQ(scan(c.output, 1000).boundaries, c.boundaries);
  }
}

TEST(Scanner, AlternateScreenSwitches) {
  struct Case {
    std::string output;
    std::optional<bool> alt_screen;
    std::vector<uint64_t> boundaries;  // offsets from base 1000
  };
  std::string thirty_two = ESC "[?";
  for (int i = 0; i < 31; ++i) thirty_two += "1;";
  std::string thirty_three = thirty_two + "1;1049h";
  thirty_two += "1049h";
  const Case cases[] = {
      {ESC "[?1049h", true, {}},
      {ESC "[?1049l", false, {1008}},  // final byte at 1007
      {ESC "[?47h", true, {}},
      {ESC "[?47l", false, {1006}},
      {ESC "[?1047h", true, {}},
      {ESC "[?1047l", false, {1008}},
      {ESC "[?1;1049h", true, {}},
      {ESC "[?1049;47l", false, {1011}},
      {ESC "[?1049:2h", true, {}},
      {ESC "[?1049h" "vi" ESC "[?1049l", false, {1018}},
      {ESC "[?1049l" ESC "[?1049h", true, {1008}},
      // C0 controls are executed inside a CSI; C1 bytes are dropped.
      {ESC "[?10\n49h", true, {}},
      {ESC "[?10" C1_CSI "49h", true, {}},
      {thirty_two, true, {}},
      {thirty_three, std::nullopt, {}},  // the 33rd value is lost
      {ESC "[1049h", std::nullopt, {}},
      {ESC "[?2004h", std::nullopt, {}},
      {ESC "[?2:1049h", std::nullopt, {}},  // a sub-value decides nothing
      {ESC "[??1049h", std::nullopt, {}},
      {ESC "[?1049 h", std::nullopt, {}},
      {ESC "[?1049$h", std::nullopt, {}},
      {ESC "[>1049h", std::nullopt, {}},
      {ESC "[?1049" CAN "h", std::nullopt, {}},
      {ESC "[?1049" SUB "h", std::nullopt, {}},
      {ESC CAN "[?1049h", std::nullopt, {}},
      {ESC "[?10" ESC "[?1049l", false, {1013}},
      {C1_CSI "?1049h", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    ScanEvents events = scan(c.output, 1000);
    EXPECT_EQ(events.alt_screen, c.alt_screen);
    EXPECT_EQ(events.boundaries, c.boundaries);
  }
}

TEST(Scanner, HookSequences) {
  const std::string precmd = R"({"hook":"Precmd"})";  // 17 bytes, 34 hex digits
  struct Case {
    std::string output;
    std::vector<ShellHook> hooks;  // offsets from base 100
  };
  const Case cases[] = {
      // Terminator at 100 + 4 + 34 = 138.
      {hook_dcs(precmd), {{"Precmd", 100, 139}}},
      {hook_dcs(precmd, CAN), {{"Precmd", 100, 139}}},
      {hook_dcs(precmd, SUB), {{"Precmd", 100, 139}}},
      {hook_dcs(precmd, C1_ST), {{"Precmd", 100, 139}}},
      {"ab" + hook_dcs(precmd) + hook_dcs(R"({"hook":"Preexec"})"),
       {{"Precmd", 102, 141}, {"Preexec", 142, 183}}},
      {ESC "P1;2$d" + hex(precmd) + ST, {{"Precmd", 100, 142}}},
      // The payload's C0 controls are kept (and stop the hex); DEL and C1
      // bytes are dropped from it.
      {ESC "P$d7b\1772268" C1_CSI "6f6f6b223a22417a39227d" ST, {{"Az9", 100, 135}}},
      {ESC "P$d7b\n22686f6f6b223a2241227d" ST, {}},
      // C1 bytes among the parameters are dropped and leave the start alone.
      {ESC "P1" C1_OSC "$d" + hex(precmd) + ST, {{"Precmd", 100, 141}}},
      {ESC "P$e" + hex(precmd) + ST, {}},
      {ESC "P$$d" + hex(precmd) + ST, {}},
      {ESC "P?$d" + hex(precmd) + ST, {}},
      {ESC "P $d" + hex(precmd) + ST, {}},
      {C1_DCS "$d" + hex(precmd) + C1_ST, {}},
      {hook_dcs(R"({"other":"x"})"), {}},
      // A DCS's end closes only its own capture.
      {hook_dcs(precmd, "") + ESC "Pq" + ST, {{"Precmd", 100, 139}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    EXPECT_EQ(scan(c.output, 100).hooks, c.hooks);
  }
}

TEST(Scanner, HookCaptureHoldsTheFirst160PayloadBytes) {
  // The key and name must lie within the first 80 decoded bytes.
  auto padded = [](size_t pad, std::string_view rest) {
    return hook_dcs(std::string(pad, ' ') + std::string(rest));
  };
  const std::string key = R"("hook":")";  // 8 bytes
  // Name ends at decoded byte 80 exactly: found whole.
  EXPECT_EQ(scan(padded(80 - 8 - 6, key + "Abcdef\"")).hooks.at(0).name, "Abcdef");
  // Name cut by the bound: reported shortened.
  EXPECT_EQ(scan(padded(80 - 8 - 3, key + "Abcdef\"")).hooks.at(0).name, "Abc");
  // Key not wholly within the bound: no hook.
  EXPECT_TRUE(scan(padded(80 - 5, key + "Abcdef\"")).hooks.empty());
  // A long capture still closes at its terminator.
  std::string long_dcs = padded(5000, key + "A\"");
  std::string short_dcs = padded(60, key + "Abc\"");
  EXPECT_EQ(scan(long_dcs + short_dcs).hooks,
            (std::vector<ShellHook>{
                {"Abc", long_dcs.size(), long_dcs.size() + short_dcs.size() - 1}}));
}

TEST(Scanner, HookOpenAcrossChunks) {
  Scanner scanner;
  std::string dcs = hook_dcs(R"({"hook":"InitShell"})");
  EXPECT_EQ(scanner.feed(50, bytes_of(std::string_view(dcs).substr(0, 10))), ScanEvents{});
  ScanEvents events = scanner.feed(60, bytes_of(std::string_view(dcs).substr(10)));
  ASSERT_EQ(events.hooks.size(), 1u);
  EXPECT_EQ(events.hooks[0], (ShellHook{"InitShell", 50, 50 + dcs.size() - 1}));
}

TEST(HookName, Rules) {
  struct Case {
    std::string payload;  // raw capture, usually hex
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {hex(R"({"hook":"Precmd","x":1})"), "Precmd"},
      {hex(R"({"hook":"Precmd)"), "Precmd"},  // no closing quote needed
      {hex(R"({"hook":"Pre-cmd"})"), "Pre"},
      {hex(R"({"hook":"-x"})"), std::nullopt},
      {hex(R"({"hook":""})"), std::nullopt},
      {hex(R"({"hook":"caf\u00e9"})"), "caf"},
      {hex("{\"hook\":\"caf\xc3\xa9\"}"), "caf"},  // ASCII letters only
      {hex("{\"hook\"  :\t\"A\"}"), "A"},
      {hex("{\"hook\"\xc2\xa0:\xe3\x80\x80\"A\"}"), "A"},  // U+00A0, U+3000
      {hex("{\"hook\"\xe2\x80\x8b:\"A\"}"), std::nullopt},  // U+200B is no white space
      {hex(R"({"hook" x:"A"})"), std::nullopt},
      {hex(R"({"hook":A})"), std::nullopt},
      {hex(R"({"hook"x,"hook":"A"})"), std::nullopt},  // only the first key counts
      {hex(R"({"Hook":"A"})"), std::nullopt},
      {hex("\xff\xfe{\"hook\":\"A\"}"), "A"},
      // Hex decoding stops at the first pair that is not hex digits.
      {hex(R"({"hook":"Ab)") + "zz" + hex(R"(cd"})"), "Ab"},
      {hex(R"({"ho)") + "7" + hex(R"(ok":"A"})"), std::nullopt},
      {hex(R"({"hook":"Ab)") + "4", "Ab"},  // odd length: the last digit is dropped
      {hex(R"({"hook":"Ab)").substr(0, 4) + "ZZ", std::nullopt},
      {"", std::nullopt},
      {"7B22686F6F6B223A2241227D", "A"},  // upper-case hex
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(hook_name(bytes_of(c.payload)), c.name);
  }
}

TEST(Scanner, OscBeyondItsLimitSetsNoTitleOrDirectoryButMarksPrompts) {
  constexpr size_t kLimit = Tokenizer::kOscLimit;
  const std::string fits(kLimit - 1, 'x');  // with the "2" (";" is not held) it fills the limit
  EXPECT_EQ(scan(ESC "]2;" + fits + BEL).title, fits);
  EXPECT_EQ(scan(ESC "]2;" + fits + "y" BEL).title, std::nullopt);
  std::string dir = "file:///" + std::string(kLimit, 'd');
  EXPECT_EQ(scan(ESC "]7;" + dir + BEL).cwd, std::nullopt);
  EXPECT_EQ(scan("ab" ESC "]133;A;" + std::string(3 * kLimit, 'k') + ST).boundaries,
            std::vector<uint64_t>{2});

  // An endless OSC holds no more than the limit, and the next OSC is whole.
  Scanner scanner;
  std::string chunk(65536, 'z');
  EXPECT_EQ(scanner.feed(0, bytes_of(ESC "]2;")), ScanEvents{});
  uint64_t offset = 3;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(scanner.feed(offset, bytes_of(chunk)), ScanEvents{});
    offset += chunk.size();
  }
  EXPECT_EQ(scanner.feed(offset, bytes_of(BEL ESC "]2;next" BEL)).title, "next");
}

TEST(Tokenizer, OscDataStaysWithinItsLimit) {
  Tokenizer tokenizer;
  for (uint8_t b : bytes_of(ESC "]2;")) tokenizer.advance(b);
  for (size_t i = 0; i < 3 * Tokenizer::kOscLimit; ++i) tokenizer.advance('z');
  ASSERT_EQ(tokenizer.advance(0x07), Action::OscDispatch);
  EXPECT_TRUE(tokenizer.osc_cut());
  ASSERT_EQ(tokenizer.osc_param_count(), 2u);
  EXPECT_EQ(tokenizer.osc_param(1).size(), Tokenizer::kOscLimit - 1);
}

TEST(Tokenizer, CsiParametersAndIntermediates) {
  struct Case {
    std::string sequence;
    std::string intermediates;
    std::vector<std::vector<uint16_t>> groups;
  };
  std::string many = ESC "[";
  for (int i = 1; i <= 40; ++i) many += std::to_string(i) + ";";
  many += "m";
  std::vector<std::vector<uint16_t>> first32;
  for (uint16_t i = 1; i <= 32; ++i) first32.push_back({i});
  const Case cases[] = {
      {ESC "[m", "", {{0}}},
      {ESC "[;5m", "", {{0}, {5}}},
      {ESC "[38:2:1:2:3;1m", "", {{38, 2, 1, 2, 3}, {1}}},
      {ESC "[65535;65536;99999999m", "", {{65535}, {65535}, {65535}}},
      {ESC "[?25h", "?", {{25}}},
      {ESC "[ q", " ", {{0}}},
      {ESC "[1 !\"p", " !", {{1}}},  // the third intermediate is dropped
      {many, "", first32},
      {ESC "[1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21:22:23:24:25:26:27:28:29:"
           "30:31:32:33m",
       "", {{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sequence));
    Tokenizer tokenizer;
    Action last = Action::None;
    for (uint8_t b : bytes_of(c.sequence)) last = tokenizer.advance(b);
    ASSERT_EQ(last, Action::CsiDispatch);
    EXPECT_EQ(tokenizer.intermediates(), c.intermediates);
    std::vector<std::vector<uint16_t>> groups;
    tokenizer.for_each_param_group(
        [&](std::span<const uint16_t> g) { groups.emplace_back(g.begin(), g.end()); });
    EXPECT_EQ(groups, c.groups);
  }
}

// Everything the scanner reports, with sequences cut and interleaved.
std::string mixed_output() {
  return "prompt$ " ESC "]2;a title" BEL "text\xe2\x9d\xa4" ESC "]133;A" ST
         "line\r\n" ESC "[1;32mgreen" ESC "[0m" + hook_dcs(R"({"hook":"Precmd"})") +
         ESC "]7;file://h/tmp/a%20b" ESC "\\" ESC "[?1049h" ESC "[?25l" ESC "]0;vi" BEL
         ESC "[?1049;1l" + hook_dcs(R"({"hook":"Preexec"})", C1_ST) + ESC "]133;A;\xe2\x9d\xa4" BEL
         ESC "_apc" ST ESC "P$d7b" CAN ESC "]2;t" SUB "\xf0\x9f\x98\x80" ESC "[?47h";
}

TEST(Scanner, ChunkBordersChangeNothing) {
  const std::string output = mixed_output();
  const uint64_t base = 7000;
  Scanner whole_scanner;
  const ScanEvents whole = whole_scanner.feed(base, bytes_of(output));
  ASSERT_EQ(whole.hooks.size(), 2u);
  ASSERT_EQ(whole.boundaries.size(), 3u);
  ASSERT_TRUE(whole.title && whole.cwd && whole.alt_screen);

  for (size_t cut = 0; cut <= output.size(); ++cut) {
    SCOPED_TRACE(cut);
    Scanner scanner;
    ScanEvents events = scanner.feed(base, bytes_of(std::string_view(output).substr(0, cut)));
    merge_into(events, scanner.feed(base + cut, bytes_of(std::string_view(output).substr(cut))));
    ASSERT_EQ(events, whole);
  }

  Scanner scanner;
  ScanEvents events;
  for (size_t i = 0; i < output.size(); ++i) {
    merge_into(events, scanner.feed(base + i, bytes_of(std::string_view(output).substr(i, 1))));
  }
  EXPECT_EQ(events, whole);
}

// Output made of the bytes that matter to the tokenizer, cut at random.
TEST(Scanner, RandomOutputCutAnywhereGivesTheSameEvents) {
  static constexpr std::string_view kAlphabet =
      "\033\033\033[]P$d?;:0123479Ahlb\\\a\030\032\220\233\234\235\177\n\xe2X_ \"hoktx%F\xff\xc3\xa9";
  std::mt19937 random(20240611);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  const std::string hooks[] = {hex(R"({"hook":"Precmd"})"), hex(R"({"hook":"A1"})")};
  for (int round = 0; round < 300; ++round) {
    std::string output;
    while (output.size() < 400) {
      // Now and then a well-formed piece, so that events do occur.
      switch (pick(12)) {
        case 0: output += ESC "P$d" + hooks[pick(2)]; break;
        case 1: output += ESC "]133;A"; break;
        case 2: output += ESC "[?1049"; break;
        case 3: output += ESC "]2;t"; break;
        case 4: output += ESC "]7;file:///"; break;
        default: output.push_back(kAlphabet[pick(kAlphabet.size())]);
      }
    }
    SCOPED_TRACE(testing::PrintToString(output));
    Scanner whole_scanner;
    const ScanEvents whole = whole_scanner.feed(0, bytes_of(output));
    Scanner scanner;
    ScanEvents events;
    for (size_t at = 0; at < output.size();) {
      size_t len = std::min(output.size() - at, 1 + pick(40));
      merge_into(events, scanner.feed(at, bytes_of(std::string_view(output).substr(at, len))));
      at += len;
    }
    ASSERT_EQ(events, whole);
    // Whatever the output held, what reaches the record is text.
    ASSERT_TRUE(valid_utf8(whole.title.value_or("")));
    ASSERT_TRUE(valid_utf8(whole.cwd.value_or("")));
  }
}

}  // namespace
}  // namespace zelvo::scan
