#include "term/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/term_events.h"

namespace zelvo::term {
namespace {

using Events = std::vector<std::string>;

// Feeds `bytes` to a fresh parser in pieces ending at `cuts` (ascending
// offsets inside the stream) and returns the events.
Events parse(const std::string& bytes, const std::vector<size_t>& cuts = {}) {
  Parser parser;
  EventRecorder recorder;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t from = 0;
  for (size_t cut : cuts) {
    parser.feed(data + from, cut - from, recorder);
    from = cut;
  }
  parser.feed(data + from, bytes.size() - from, recorder);
  EXPECT_EQ(recorder.faults, std::vector<std::string>{}) << testing::PrintToString(bytes);
  return recorder.events;
}

struct Case {
  const char* name;
  std::string bytes;
  Events events;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.bytes), c.events) << c.name;
  }
}

TEST(TermParser, GroundPrintsTextAndExecutesControls) {
  run_cases({
      {"text and a line feed", "ab\ncd", {"print:ab", "exec:0a", "print:cd"}},
      {"NUL and DEL are ignored", std::string("a\0b\x7f", 4) + "c", {"print:abc"}},
      {"every C0 but NUL", "\x01\x07\x08\x1f", {"exec:01", "exec:07", "exec:08", "exec:1f"}},
      {"UTF-8", "\xE4\xB8\xAD\xF0\x9F\x98\x80", {"print:\xE4\xB8\xAD\xF0\x9F\x98\x80"}},
      {"C1 as UTF-8 is dropped", "a\xC2\x85\xC2\x9B" "1m", {"print:a1m"}},
      {"raw C1 bytes are no controls", "a\x9b" "1m", {"print:a\xEF\xBF\xBD" "1m"}},
      {"a control cuts a character", "\xE2\x82\n", {"print:\xEF\xBF\xBD", "exec:0a"}},
      {"ESC cuts a character", "\xE2\x82\x1b[m", {"print:\xEF\xBF\xBD", "csi:|m"}},
      {"a long run", std::string(1500, 'x') + "\n", {"print:" + std::string(1500, 'x'), "exec:0a"}},
  });
}

// Text runs that end anywhere around the end of the parser's text buffer,
// which is filled sixteen bytes at a time: no run may be cut short, passed
// twice or passed longer than the buffer.
TEST(TermParser, TextRunsEndingAroundTheBufferEnd) {
  for (size_t before = 0; before < 18; ++before) {
    for (size_t run = Parser::kTextCapacity - 40; run < Parser::kTextCapacity + 40; ++run) {
      std::string prefix;
      for (size_t i = 0; i < before; ++i) prefix += "\xC3\xA9";
      const std::string text = prefix + std::string(run, 'x');
      ASSERT_EQ(parse(text + "\n"), (Events{"print:" + text, "exec:0a"})) << before << " " << run;
    }
  }
}

TEST(TermParser, EscapeSequences) {
  run_cases({
      {"final", "\x1b" "7", {"esc:7"}},
      {"intermediate", "\x1b(0", {"esc:(0"}},
      {"two intermediates", "\x1b !A", {"esc: !A"}},
      {"three intermediates: ignored", "\x1b !\"Ax", {"print:x"}},
      {"C0 executed inside", "\x1b\n(\rB", {"exec:0a", "exec:0d", "esc:(B"}},
      {"DEL ignored inside", "\x1b\x7f(\x7f" "B", {"esc:(B"}},
      {"ESC restarts", "\x1b(\x1b" "7", {"esc:7"}},
      {"CAN aborts", "\x1b(\x18" "B", {"exec:18", "print:B"}},
      {"SUB aborts", "\x1b\x1a" "7", {"exec:1a", "print:7"}},
      {"a character after ESC is text", "\x1b\xC3\xA4", {"print:\xC3\xA4"}},
      {"and after an intermediate", "\x1b(\xC3\xA4", {"print:\xC3\xA4"}},
      {"a stray ST", "\x1b\\", {"esc:\\"}},
  });
}

TEST(TermParser, ControlSequences) {
  run_cases({
      {"no parameters", "\x1b[m", {"csi:|m"}},
      {"two", "\x1b[1;2H", {"csi:1;2|H"}},
      {"empty ones", "\x1b[;5;H", {"csi:;5;|H"}},
      {"zero is given", "\x1b[0;00J", {"csi:0;0|J"}},
      {"leader", "\x1b[?25h", {"csi:?25|h"}},
      {"leader alone", "\x1b[>c", {"csi:>|c"}},
      {"leader after a digit: ignored", "\x1b[1?hx", {"print:x"}},
      {"two leaders: ignored", "\x1b[??hx", {"print:x"}},
      {"intermediate", "\x1b[1 q", {"csi:1| q"}},
      {"two intermediates", "\x1b[1$\"p", {"csi:1|$\"p"}},
      {"three intermediates: ignored", "\x1b[1 !\"qx", {"print:x"}},
      {"digit after intermediate: ignored", "\x1b[1 2qx", {"print:x"}},
      {"sub-parameters", "\x1b[38:2::10:20:30;1m", {"csi:38:2::10:20:30;1|m"}},
      {"sub-parameter first", "\x1b[:1m", {"csi::1|m"}},
      {"C0 executed inside", "\x1b[1\n;\r2H", {"exec:0a", "exec:0d", "csi:1;2|H"}},
      {"DEL ignored inside", "\x1b[1\x7f;2\x7fH", {"csi:1;2|H"}},
      {"CAN aborts", "\x1b[1;2\x18x", {"exec:18", "print:x"}},
      {"SUB aborts", "\x1b[?1\x1ax", {"exec:1a", "print:x"}},
      {"ESC restarts", "\x1b[1;2\x1b[3m", {"csi:3|m"}},
      {"a character inside: ignored to the final", "\x1b[1\xC3\xA4mx", {"print:x"}},
      {"ignored, C0 still executed", "\x1b[1?\nmx", {"exec:0a", "print:x"}},
      {"ignored, ESC restarts", "\x1b[1?\x1b[m", {"csi:|m"}},
  });
}

TEST(TermParser, ParametersAreBounded) {
  std::string ones;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) ones += i % 2 ? ':' : ';';
    ones += std::to_string(i);
    if (i == Params::kMax - 1) expected = ones;
  }
  run_cases({
      {"values saturate", "\x1b[99999;65535;65536;0000012H", {"csi:65535;65535;65535;12|H"}},
      {"a long number", "\x1b[" + std::string(5000, '9') + "m", {"csi:65535|m"}},
      {"values past the last are dropped", "\x1b[" + ones + "m", {"csi:" + expected + "|m"}},
      {"separators alone", "\x1b[" + std::string(100, ';') + "m",
       {"csi:" + std::string(Params::kMax - 1, ';') + "|m"}},
  });
  // What a handler reads.
  struct Reader : EventRecorder {
    Params seen;
    void csi_dispatch(const Sequence& s) { seen = s.params; }
  } reader;
  Parser parser;
  const std::string bytes = "\x1b[0;;7:2m";
  parser.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reader);
  EXPECT_EQ(reader.seen.count, 4);
  EXPECT_EQ(reader.seen.get(0, 1), 1);  // 0 means the default
  EXPECT_EQ(reader.seen.get(1, 1), 1);
  EXPECT_EQ(reader.seen.get(2, 1), 7);
  EXPECT_EQ(reader.seen.get(9, 1), 1);
  EXPECT_TRUE(reader.seen.given(0));
  EXPECT_FALSE(reader.seen.given(1));
  EXPECT_TRUE(reader.seen.is_sub(3));
  EXPECT_FALSE(reader.seen.is_sub(2));
  EXPECT_EQ(reader.seen.raw(3), 2);
}

// Values of any length after a separator, with the rest of the write long
// enough to be read eight bytes at a time, and fed a byte per write.
TEST(TermParser, ValuesOfEveryLengthAfterASeparator) {
  const struct {
    const char* digits;
    const char* value;
  } values[] = {{"", ""},         {"7", "7"},         {"42", "42"},       {"255", "255"},
                {"0", "0"},       {"0009", "9"},      {"9999", "9999"},   {"10000", "10000"},
                {"65535", "65535"}, {"65536", "65535"}, {"00000042", "42"}, {"123456789", "65535"}};
  for (const auto& v : values) {
    for (const char separator : {';', ':'}) {
      const std::string bytes = std::string("\x1b[38") + separator + v.digits + ";1mtext after it";
      const Events expected = {std::string("csi:38") + separator + v.value + ";1|m", "print:text after it"};
      std::vector<size_t> every_byte;
      for (size_t cut = 1; cut < bytes.size(); ++cut) every_byte.push_back(cut);
      EXPECT_EQ(parse(bytes), expected) << v.digits << separator;
      EXPECT_EQ(parse(bytes, every_byte), expected) << v.digits << separator;
    }
  }
}

TEST(TermParser, DeviceControlStrings) {
  run_cases({
      {"header and payload", "\x1bP1$qm\x1b\\", {"hook:1|$q", "put:m", "unhook", "esc:\\"}},
      {"leader", "\x1bP>|x\x1b\\", {"hook:>||", "put:x", "unhook", "esc:\\"}},
      {"C0 in the header is ignored", "\x1bP1\n$qx\x1b\\", {"hook:1|$q", "put:x", "unhook", "esc:\\"}},
      {"C0 in the payload is payload", "\x1bPqa\nb\x1b\\", {"hook:|q", "put:a\\x0ab", "unhook", "esc:\\"}},
      {"DEL is dropped", "\x1bPqa\x7f" "b\x1b\\", {"hook:|q", "put:ab", "unhook", "esc:\\"}},
      {"upper bytes are payload", "\x1bPq\xC3\xA4\x9c\x1b\\", {"hook:|q", "put:\\xc3\\xa4\\x9c", "unhook", "esc:\\"}},
      {"CAN ends it", "\x1bPqab\x18" "c", {"hook:|q", "put:ab", "unhook", "exec:18", "print:c"}},
      {"SUB in the header", "\x1bP1\x1a" "c", {"exec:1a", "print:c"}},
      {"ESC ends it", "\x1bPqa\x1b[m", {"hook:|q", "put:a", "unhook", "csi:|m"}},
      {"leader not first: ignored", "\x1bP1?qabc\x1b\\x", {"esc:\\", "print:x"}},
      {"three intermediates: ignored", "\x1bP !\"qabc\x1b\\", {"esc:\\"}},
      {"a character in the header: ignored", "\x1bP1\xC3\xA4q\n\x1b\\", {"esc:\\"}},
  });
}

TEST(TermParser, OperatingSystemCommandsAndOtherStrings) {
  run_cases({
      {"ended by BEL", "\x1b]0;title\x07x", {"osc{", "osc:0;title", "osc}", "print:x"}},
      {"ended by ST", "\x1b]0;t\x1b\\", {"osc{", "osc:0;t", "osc}", "esc:\\"}},
      {"empty", "\x1b]\x07", {"osc{", "osc}"}},
      {"upper bytes and DEL are payload", "\x1b]2;\xC3\xA4\x7f\x9c\x07", {"osc{", "osc:2;\\xc3\\xa4\\x7f\\x9c", "osc}"}},
      {"other C0 are dropped", "\x1b]0;a\n\rb\x07", {"osc{", "osc:0;ab", "osc}"}},
      {"CAN ends it", "\x1b]0;a\x18" "b", {"osc{", "osc:0;a", "osc}", "exec:18", "print:b"}},
      {"SOS dropped", "\x1bXa\nb\x1b\\", {"esc:\\"}},
      {"PM dropped", "\x1b^a\x07\xC3\xA4\x1b\\", {"esc:\\"}},
      {"APC ended by SUB", "\x1b_Gabc\x1az", {"exec:1a", "print:z"}},
  });
}

// Hostile output: sequences of every kind, well-formed or broken, cut
// anywhere, with text and random bytes between.
std::string hostile_stream(std::mt19937& rng, size_t length) {
  static const std::string kPieces[] = {
      "\x1b", "\x1b[", "\x1bP", "\x1b]", "\x1bX", "\x1b^", "\x1b_", "\x1b\\", "\x18", "\x1a",
      "\x07", "\n", "\x7f", std::string("\0", 1), ";", ":", "?", ">", " ", "$", "!",
      "m", "H", "q", "0", "1", "9", "65536", "38:2::1:2:3", "\xC3\xA4", "\xE4\xB8\xAD",
      "\xF0\x9F\x98\x80", "\xC2\x85", "\xC2\x9B", "\xE2\x82", "\xF0\x9F", "\xED\xA0\x80",
      "\xC0\xAF", "\x9b", "\x9c", "\x90", "hello", "\xFF"};
  std::string s;
  while (s.size() < length) {
    switch (rng() % 4) {
      case 0: s += char(rng() % 256); break;
      case 1: s += std::string(rng() % 40, char('a' + rng() % 26)); break;
      default: s += kPieces[rng() % std::size(kPieces)]; break;
    }
  }
  return s;
}

TEST(TermParser, CutsNeverChangeTheEvents) {
  std::mt19937 rng(19);
  for (int round = 0; round < 60; ++round) {
    const std::string s = hostile_stream(rng, 200 + rng() % 400);
    const Events whole = parse(s);
    for (size_t cut = 1; cut < s.size(); ++cut) {
      ASSERT_EQ(parse(s, {cut}), whole) << testing::PrintToString(s) << " cut at " << cut;
    }
    std::vector<size_t> every_byte;
    for (size_t cut = 1; cut < s.size(); ++cut) every_byte.push_back(cut);
    ASSERT_EQ(parse(s, every_byte), whole) << testing::PrintToString(s) << " byte by byte";
    for (int multi = 0; multi < 20; ++multi) {
      std::vector<size_t> cuts;
      for (size_t at = 1 + rng() % 16; at < s.size(); at += 1 + rng() % 16) cuts.push_back(at);
      ASSERT_EQ(parse(s, cuts), whole) << testing::PrintToString(s);
    }
  }
}

}  // namespace
}  // namespace zelvo::term
