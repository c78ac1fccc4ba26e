/*
 * Tests ShimConfig::from_args, ShimConfig::to_args and parse_int by running tables of inputs and
 * comparing each result or error text word for word. Small helpers turn an argument list into
 * either its error text or a parsed configuration. The parsed helper appends the required runtime
 * directory, so success cases list only the options they care about. The tests cover integer
 * syntax and range per width, rejected arguments, which check wins when several fail, defaults and
 * accepted values. A final round trip checks that to_args output parses back into an equal
 * configuration.
 */
#include "shim/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/hex.h"

using namespace zelvo;

namespace {

using Args = std::vector<std::string>;

// Returns "<parsed>" on success, so a row that expected an error fails with a readable comparison
// rather than by reading error() of a success.
std::string error_of(const Args& args) {
  auto r = ShimConfig::from_args(args);
  return r ? "<parsed>" : r.error().to_string();
}

// Appends "--runtime-dir /r" because from_args rejects a list without it. On failure it records a
// test failure and returns a default ShimConfig, so the calling test goes on to its other checks.
ShimConfig parsed(Args args) {
  args.insert(args.end(), {"--runtime-dir", "/r"});
  auto r = ShimConfig::from_args(args);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r ? std::move(*r) : ShimConfig{};
}

// Two lowercase hex digits per byte, so the bytes 0x01 and 0xff become "01ff", the form --opts
// takes.
std::string to_hex(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Each text is parsed at three widths. A column holds either the decimal value or the exact error
// text. For example, "4294967296" is one past the uint32_t maximum: it is too large for uint32_t
// and int32_t but parses as uint64_t.
TEST(ParseInt, SyntaxAndRange) {
  struct Case {
    std::string text;
    std::string u32, u64, i32;  // value, or error text
  };
  // These four error texts are compared verbatim, so rewording one breaks every row that uses it.
  const std::string empty = "cannot parse integer from empty string";
  const std::string bad = "invalid digit found in string";
  const std::string big = "number too large to fit in target type";
  const std::string small = "number too small to fit in target type";
  // A leading plus is taken at every width. A minus is taken only by int32_t, so even "-0" is a
  // bad digit for the unsigned types. Leading zeros never count toward overflow: the long
  // zero-padded row still gives the uint64_t maximum.
  const Case cases[] = {
      {"0", "0", "0", "0"},
      {"007", "7", "7", "7"},
      {"+1", "1", "1", "1"},
      {"-7", bad, bad, "-7"},
      {"-0", bad, bad, "0"},
      {"", empty, empty, empty},
      {"+", bad, bad, bad},
      {"-", bad, bad, bad},
      {"++1", bad, bad, bad},
      {"+-1", bad, bad, bad},
      {" 1", bad, bad, bad},
      {"1 ", bad, bad, bad},
      {"0x10", bad, bad, bad},
      {"1_000", bad, bad, bad},
      {"two", bad, bad, bad},
      {"4294967295", "4294967295", "4294967295", big},
      {"4294967296", big, "4294967296", big},
      {"2147483647", "2147483647", "2147483647", "2147483647"},
      {"2147483648", "2147483648", "2147483648", big},
      {"-2147483648", bad, bad, "-2147483648"},
      {"-2147483649", bad, bad, small},
      {"18446744073709551615", big, "18446744073709551615", big},
      {"18446744073709551616", big, big, big},
      {"00000000000000000000018446744073709551615", big, "18446744073709551615", big},
      // Read from the left: the overflow comes before the stray character.
      {"99999999999999999999x", big, big, big},
      {"-99999999999x", bad, bad, small},
      {"12x99999999999999999999", bad, bad, bad},
  };
  // Success goes through fmt and failure through its error text, so both compare against one
  // string column.
  auto show = [](const auto& r) { return r ? fmt::format("{}", *r) : r.error().to_string(); };
  for (const Case& c : cases) {
    // Inside a loop a failed EXPECT would not say which row failed; the trace adds the input text.
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(show(parse_int<uint32_t>(c.text)), c.u32);
    EXPECT_EQ(show(parse_int<uint64_t>(c.text)), c.u64);
    EXPECT_EQ(show(parse_int<int32_t>(c.text)), c.i32);
  }
}

// Each row produces exactly one message, the first problem found.
TEST(FromArgs, Errors) {
  struct Case {
    Args args;
    std::string error;
  };
  // Rows that must get past the missing runtime directory add r and rv.
  const std::string r = "--runtime-dir", rv = "/r";
  // Numeric options keep their parse_int widths. --pid overflows at 4294967296 like uint32_t,
  // --pty-fd takes negatives but not past int32_t, and --scrollback overflows only past uint64_t.
  // --opts must first be hex and then decode as CreateOpts. Invalid session ids are quoted with
  // quote, backslash and newline escaped, while UTF-8 bytes pass through as they are.
  const Case cases[] = {
      {{}, "--id is required"},
      // Names must match whole; there is no other form of an option.
      {{"--id", "a", "--accepts-handoff", "2"}, "unknown argument --accepts-handoff"},
      {{"--id=abc"}, "unknown argument --id=abc"},
      {{"-h"}, "unknown argument -h"},
      {{"--help"}, "unknown argument --help"},
      {{"--id", "a", r, rv, "extra"}, "unknown argument extra"},
      {{"--ID", "a"}, "unknown argument --ID"},
      {{r, rv, "--id"}, "--id needs a value"},
      {{"--id", "a", "--opts"}, "--opts needs a value"},
      // A value is taken whatever it looks like.
      {{"--id", r, rv}, "unknown argument /r"},
      {{"--id", "a-b", r, rv}, "invalid session id \"a-b\""},
      {{"--id", "", r, rv}, "invalid session id \"\""},
      {{"--id", "a\"b\\\n", r, rv}, "invalid session id \"a\\\"b\\\\\\n\""},
      {{"--id", "caf\xc3\xa9", r, rv}, "invalid session id \"caf\xc3\xa9\""},
      {{"--scrollback", "-1"}, "--scrollback: invalid digit found in string"},
      {{"--scrollback", "18446744073709551616"},
       "--scrollback: number too large to fit in target type"},
      {{"--scrollback", ""}, "--scrollback: cannot parse integer from empty string"},
      {{"--retention-secs", "1s"}, "--retention-secs: invalid digit found in string"},
      {{"--spill-limit", "1M"}, "--spill-limit: invalid digit found in string"},
      {{"--pid", "-7"}, "--pid: invalid digit found in string"},
      {{"--pid", "4294967296"}, "--pid: number too large to fit in target type"},
      {{"--pty-fd", "2147483648"}, "--pty-fd: number too large to fit in target type"},
      {{"--pty-fd", "-2147483649"}, "--pty-fd: number too small to fit in target type"},
      {{"--listen-fd", "x"}, "--listen-fd: invalid digit found in string"},
      {{"--adopt-state", "+"}, "--adopt-state: invalid digit found in string"},
      {{"--generation", "-1"}, "--generation: invalid digit found in string"},
      {{"--opts", "0g"}, "--opts is not hex"},
      {{"--opts", "abc"}, "--opts is not hex"},
      {{"--opts", " 0"}, "--opts is not hex"},
      {{"--opts", ""}, "--opts is not CreateOpts: Hit the end of buffer, expected more data"},
      // One command of one byte that is not UTF-8.
      {{"--opts", "0101ff"}, "--opts is not CreateOpts: Tried to parse invalid utf-8"},
      {{"--id", "a", "--pid", "1", r, rv},
       "--pid, --pty-fd, --listen-fd and --adopt-state go together"},
      {{"--id", "a", "--pid", "1", "--pty-fd", "3", "--listen-fd", "4", r, rv},
       "--pid, --pty-fd, --listen-fd and --adopt-state go together"},
      {{"--id", "a", "--pty-fd", "3", "--listen-fd", "4", "--adopt-state", "5", r, rv},
       "--pid, --pty-fd, --listen-fd and --adopt-state go together"},
      {{"--id", "a", "--spill-dir", "/s", r, rv}, "--spill-dir and --spill-limit go together"},
      {{"--id", "a", "--spill-limit", "5", r, rv}, "--spill-dir and --spill-limit go together"},
      {{"--id", "a"}, "--runtime-dir is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    EXPECT_EQ(error_of(c.args), c.error);
  }
}

// Each row breaks more than one rule; the expected text shows which check reports first.
TEST(FromArgs, OrderOfChecks) {
  struct Case {
    Args args;
    std::string error;
  };
  // No row gives --runtime-dir, yet that error never appears, because it is checked last. For
  // example, "--id a --pid 1 --spill-dir /s" breaks both the adopt group and the spill pair, and
  // the adopt group is reported.
  const Case cases[] = {
      // The loop's errors come first, in argument order.
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--pid", "x", "--pty-fd", "y"}, "--pid: invalid digit found in string"},
      {{"--scrollback", "x", "--nope"}, "--scrollback: invalid digit found in string"},
      {{"--nope", "--scrollback", "x"}, "unknown argument --nope"},
      {{"--opts", "zz", "--id"}, "--opts is not hex"},
      // Then: id, id syntax, adopt group, spill pair, runtime dir.
      {{"--pid", "1", "--spill-dir", "/s"}, "--id is required"},
      {{"--id", "a-b", "--pid", "1"}, "invalid session id \"a-b\""},
      {{"--id", "a", "--pid", "1", "--spill-dir", "/s"},
       "--pid, --pty-fd, --listen-fd and --adopt-state go together"},
      {{"--id", "a", "--spill-dir", "/s"}, "--spill-dir and --spill-limit go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    EXPECT_EQ(error_of(c.args), c.error);
  }
}

// Expected defaults: scrollback 16 * 1024 * 1024 = 16777216, retention 600 seconds, an 80x24 size,
// and neither spill nor adopt arguments.
TEST(FromArgs, Defaults) {
  ShimConfig c = parsed({"--id", "Abc123"});
  EXPECT_EQ(c.id, "Abc123");
  EXPECT_EQ(c.runtime_dir, "/r");
  EXPECT_EQ(c.scrollback, 16u * 1024 * 1024);
  EXPECT_EQ(c.retention.count(), 600u);
  EXPECT_EQ(c.opts, CreateOpts{});
  EXPECT_TRUE(c.opts.command.empty());
  EXPECT_EQ(c.opts.size, (Size{80, 24}));
  EXPECT_FALSE(c.spill.has_value());
  EXPECT_FALSE(c.adopt_args.has_value());
}

TEST(FromArgs, Values) {
  // A repeated option keeps its last value.
  EXPECT_EQ(parsed({"--id", "a", "--id", "b"}).id, "b");
  // Retention takes both ends of uint64_t, 0 and 18446744073709551615, unchanged.
  EXPECT_EQ(parsed({"--id", "a", "--retention-secs", "0"}).retention.count(), 0u);
  EXPECT_EQ(parsed({"--id", "a", "--retention-secs", "18446744073709551615"}).retention.count(),
            std::numeric_limits<uint64_t>::max());

  // Scrollback below 65536 is raised to 65536 (0 and 65535 both give 65536), while larger values
  // are kept. "+0100000" gives decimal 100000, so a leading zero does not mean octal.
  struct Scroll {
    std::string given;
    uint64_t kept;
  };
  for (const Scroll& s : {Scroll{"0", 65536}, Scroll{"65535", 65536}, Scroll{"65536", 65536},
                          Scroll{"65537", 65537}, Scroll{"+0100000", 100000},
                          Scroll{"18446744073709551615", std::numeric_limits<uint64_t>::max()}}) {
    EXPECT_EQ(parsed({"--id", "a", "--scrollback", s.given}).scrollback, s.kept) << s.given;
  }

  // The limit may come before the directory, and a limit of 0 is accepted once both are present.
  ShimConfig spill = parsed({"--id", "a", "--spill-limit", "0", "--spill-dir", "/s/p"});
  ASSERT_TRUE(spill.spill.has_value());
  EXPECT_EQ(*spill.spill, (SpillConfig{"/s/p", 0}));
}

// The group options may surround --id. With no --generation given, the expected aggregate carries
// 1 between the pid 42 and the descriptors -7, 4 and 5, and a negative pty descriptor is kept.
TEST(FromArgs, AdoptGroup) {
  ShimConfig c = parsed({"--pid", "42", "--id", "a", "--pty-fd", "-7", "--listen-fd", "4",
                         "--adopt-state", "5"});
  ASSERT_TRUE(c.adopt_args.has_value());
  EXPECT_EQ(*c.adopt_args, (AdoptArgs{42, 1, -7, 4, 5}));

  // Generation takes the full uint32_t range, up to 4294967295.
  c = parsed({"--pid", "42", "--id", "a", "--pty-fd", "3", "--listen-fd", "4", "--adopt-state",
              "5", "--generation", "4294967295"});
  ASSERT_TRUE(c.adopt_args.has_value());
  EXPECT_EQ(c.adopt_args->generation, 4294967295u);

  // A generation without the group is accepted and dropped.
  EXPECT_FALSE(parsed({"--id", "a", "--generation", "7"}).adopt_args.has_value());
}

// Every CreateOpts field is set away from its default, so a field lost in the hex encoding would
// make the comparison fail.
TEST(FromArgs, OptsAreHexCreateOpts) {
  CreateOpts opts;
  opts.command = {"/bin/echo", "hi there"};
  opts.cwd = "/tmp";
  opts.env = {{"A", "1"}, {"B", ""}};
  opts.size = Size{132, 43};
  opts.name = "build";
  opts.meta = {{"size_policy", "smallest"}};
  auto bytes = to_bytes(opts);
  ASSERT_TRUE(bytes.ok());
  std::string hex = to_hex(*bytes);

  EXPECT_EQ(parsed({"--id", "a", "--opts", hex}).opts, opts);
  // Either case, and bytes after the value are ignored.
  std::string upper = hex;
  // The char is cast to unsigned char first, because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The mixed-case "00fF" tail checks that trailing hex is accepted as hex and then ignored after
  // decoding.
  EXPECT_EQ(parsed({"--id", "a", "--opts", upper + "00fF"}).opts, opts);
}


// Whatever the parser accepts, written out again, parses into the same
// configuration (creation options and spill aside: those are never written).
TEST(ToArgs, ParseBackIntoTheSameConfiguration) {
  // Rows include runtime directories that look like an option or hold spaces, both extremes of
  // every number, and the adopt group with and without --generation. None sets --opts or spill, so
  // comparing whole configurations is valid.
  const Args cases[] = {
      {"--id", "a", "--runtime-dir", "/r"},
      {"--id", "A9", "--runtime-dir", "--opts", "--scrollback", "0", "--retention-secs", "0"},
      {"--id", "a", "--runtime-dir", " / x", "--scrollback", "18446744073709551615",
       "--retention-secs", "18446744073709551615"},
      {"--id", "a", "--runtime-dir", "/r", "--pid", "0", "--pty-fd", "-2147483648", "--listen-fd",
       "-1", "--adopt-state", "2147483647"},
      {"--id", "a", "--runtime-dir", "/r", "--pid", "4294967295", "--pty-fd", "3", "--listen-fd",
       "4", "--adopt-state", "5", "--generation", "0"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(args, " ")));
    auto config = ShimConfig::from_args(args);
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    // to_args output goes straight back into from_args. Equality then shows that every field the
    // rows set survives the trip.
    auto again = ShimConfig::from_args(config->to_args());
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(*again, *config);
  }
}
