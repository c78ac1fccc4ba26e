/*
 * Checks the logging layer from text to output. format_line renders one line from a microsecond
 * timestamp, a level, a target, a message and fields built by plain, quoted or num. quote escapes
 * a field value, and Filter::parse turns a directive string into a per-target level test. install
 * sets the process-wide filter that enabled and the level functions such as info and warn consult
 * before writing to standard error. The CapturedStderr fixture sends descriptor 2 into a pipe
 * drained by a thread, so tests can compare exact lines and show that lines written by several
 * threads stay whole.
 */
#include "shim/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/log_lines.h"

using namespace zelvo;
using log::Level;

// The level is right-aligned in five columns, so INFO and WARN get two spaces after the timestamp
// and ERROR, DEBUG and TRACE get one. Each field follows after a space as key=value. A plain value
// is written verbatim even with a space in it, and a num value in full decimal up to UINT64_MAX.
TEST(LogLine, Layout) {
  const uint64_t t = 1767323045ull * 1000000 + 123456;  // 2026-01-02T03:04:05.123456Z
  EXPECT_EQ(log::format_line(t, Level::Info, log::kMain, "session started", {log::plain("id", "s1")}),
            "2026-01-02T03:04:05.123456Z  INFO zelvo_shim: session started id=s1\n");
  EXPECT_EQ(log::format_line(t, Level::Warn, log::kSpill, "spill-to-disk is off for this session: x",
                             {log::quoted("id", "s 1"), log::num("pid", uint32_t{7}),
                              log::num("end", UINT64_MAX), log::plain("exe", "/usr/bin/z s")}),
            "2026-01-02T03:04:05.123456Z  WARN zelvo_shim::spill: spill-to-disk is off for this "
            "session: x id=\"s 1\" pid=7 end=18446744073709551615 exe=/usr/bin/z s\n");
  EXPECT_EQ(log::format_line(0, Level::Error, log::kMain, "shim failed: x", {}),
            "1970-01-01T00:00:00.000000Z ERROR zelvo_shim: shim failed: x\n");
  // Five microseconds shows as .000005, because the fraction is padded to six digits.
  EXPECT_EQ(log::format_line(5, Level::Debug, log::kServer, "m", {}),
            "1970-01-01T00:00:00.000005Z DEBUG zelvo_shim::server: m\n");
  // The last microsecond of 29 February 2024 checks that a leap day is counted.
  EXPECT_EQ(log::format_line(1709251199ull * 1000000 + 999999, Level::Trace, log::kHandoff, "m", {}),
            "2024-02-29T23:59:59.999999Z TRACE zelvo_shim::handoff: m\n");
}

TEST(LogLine, FarYears) {
  auto stamp = [](uint64_t micros) {
    std::string line = log::format_line(micros, Level::Info, log::kMain, "m", {});
    // The timestamp has no space in it, so cutting at the first space keeps just the stamp.
    return line.substr(0, line.find(' '));
  };
  EXPECT_EQ(stamp(253402300799ull * 1000000), "9999-12-31T23:59:59.000000Z");
  // Past year 9999 the year gains a leading + and as many digits as it needs; the UINT64_MAX case
  // shows six.
  EXPECT_EQ(stamp(253402300800ull * 1000000), "+10000-01-01T00:00:00.000000Z");
  EXPECT_EQ(stamp(UINT64_MAX), "+586524-01-19T08:01:49.551615Z");
}

TEST(LogLine, QuotedForm) {
  struct Case {
    std::string text, quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x1b[1m\x7f", "\"\\u{1b}[1m\\u{7f}\""},
      {"\xc2\x85|\xc2\xa0|\xc2\xad", "\"\\u{85}|\\u{a0}|\\u{ad}\""},   // NEL, NBSP, soft hyphen
      {"e\xcc\x81", "\"e\\u{301}\""},                                  // combining acute
      {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", "\"\\u{200b}\\u{2028}\\u{feff}\""},
      {"\xee\x80\x80\xef\xbf\xbf", "\"\\u{e000}\\u{ffff}\""},          // private use, non-character
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      // Not UTF-8: each stray byte shown as \xNN.
      {"a\xff" "b", "\"a\\xffb\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    // A quoted field holds exactly what quote returns, so the two forms cannot drift apart.
    EXPECT_EQ(log::quote(c.text), c.quoted);
    EXPECT_EQ(log::quoted("id", c.text).value, c.quoted);
  }
}

TEST(LogFilter, Table) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::string_view target;
    Level level;
    bool written;
  };
  using L = Level;
  // other lies outside every zelvo target, so only a directive without a target can reach it.
  const std::string_view main = log::kMain, server = log::kServer, spill = log::kSpill,
                         handoff = log::kHandoff, session = log::kSession, other = "libfoo::bar";
  // A bare target matches by string prefix, so zelvo covers zelvo_shim and all its subtargets. A
  // value with directives but no global one leaves every other target off. Digits run from 0 for
  // off to 5 for trace, with no leading zero allowed.
  const Case cases[] = {
      // Unset or not text: "info".
      {std::nullopt, main, L::Info, true},
      {std::nullopt, other, L::Warn, true},
      {std::nullopt, main, L::Debug, false},
      {"\xff", main, L::Info, true},
      {"\xff", main, L::Debug, false},
      // Empty or only commas: nothing at all.
      {"", main, L::Error, false},
      {",", main, L::Error, false},
      {",,,", other, L::Error, false},
      // Level words in any case, and digits.
      {"warn", main, L::Warn, true},
      {"warn", main, L::Info, false},
      {"WaRn", server, L::Warn, true},
      {"WaRn", server, L::Info, false},
      {"TRACE", other, L::Trace, true},
      {"off", main, L::Error, false},
      {"OFF", main, L::Error, false},
      {"0", main, L::Error, false},
      {"1", main, L::Error, true},
      {"1", main, L::Warn, false},
      {"3", main, L::Info, true},
      {"3", main, L::Debug, false},
      {"4", main, L::Debug, true},
      {"4", main, L::Trace, false},
      {"5", main, L::Trace, true},
      // A bare target lets every level of that prefix through, and nothing else.
      {"zelvo", server, L::Trace, true},
      {"zelvo", main, L::Trace, true},
      {"zelvo", other, L::Error, false},
      {"zelvo_shim::server", main, L::Error, false},
      {"zelvo_shim::server", server, L::Trace, true},
      // target=level, the longest target deciding whatever the order.
      {"warn,zelvo_shim::server=debug", server, L::Debug, true},
      {"warn,zelvo_shim::server=debug", server, L::Trace, false},
      {"warn,zelvo_shim::server=debug", main, L::Info, false},
      {"warn,zelvo_shim::server=debug", session, L::Warn, true},
      {"zelvo_shim=debug,zelvo_shim::spill=error", spill, L::Warn, false},
      {"zelvo_shim::spill=error,zelvo_shim=debug", spill, L::Warn, false},
      {"zelvo_shim::spill=error,zelvo_shim=debug", spill, L::Error, true},
      {"zelvo_shim::spill=error,zelvo_shim=debug", session, L::Debug, true},
      {"zelvo_shim=Info", main, L::Info, true},
      {"zelvo_shim=3", main, L::Debug, false},
      {"debug,zelvo_shim=off", main, L::Error, false},
      {"debug,zelvo_shim=off", other, L::Debug, true},
      {"trace,zelvo_shim=OFF,zelvo_shim::handoff", handoff, L::Trace, true},
      {"trace,zelvo_shim=OFF,zelvo_shim::handoff", server, L::Error, false},
      // Of equal targets the later directive counts.
      {"info,warn", main, L::Info, false},
      {"info,warn", main, L::Warn, true},
      {"warn,info", main, L::Info, true},
      {"zelvo_shim=warn,zelvo_shim=debug", main, L::Debug, true},
      {"zelvo_shim=debug,zelvo_shim=warn", main, L::Debug, false},
      {"info,,debug,", main, L::Debug, true},
      // One directive that does not parse discards the whole value: "info".
      {"zelvo_shim=verbose", main, L::Info, true},
      {"zelvo_shim=verbose", main, L::Debug, false},
      {"debug,zelvo_shim=verbose", main, L::Debug, false},
      {"zelvo_shim=", main, L::Debug, false},
      {"zelvo_shim=", main, L::Info, true},
      {"=debug", main, L::Debug, false},
      {"zelvo_shim=debug=x", main, L::Debug, false},
      {"zelvo_shim=6", main, L::Debug, false},
      {"zelvo_shim=03", main, L::Debug, false},
      {"zelvo_shim[conn]=debug", main, L::Debug, false},
      {"zelvo_shim[conn]=debug", main, L::Info, true},
  };
  for (const Case& c : cases) {
    // Prints the value quoted, or <unset>, and the level as its integer.
    SCOPED_TRACE(fmt::format("ZELVO_LOG={} target={} level={}",
                             c.value ? "\"" + *c.value + "\"" : "<unset>", c.target,
                             static_cast<int>(c.level)));
    // An unset variable reaches parse as nullopt, unlike an empty string, which turns everything
    // off.
    log::Filter f = log::Filter::parse(c.value ? std::optional<std::string_view>(*c.value)
                                               : std::nullopt);
    EXPECT_EQ(f.enabled(c.level, c.target), c.written);
  }
}

// Sends standard error into a pipe for the life of the fixture.
class CapturedStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_CLOEXEC keeps the pipe out of any child the code under test starts.
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    // The original descriptor 2 is kept aside for finish to put back.
    saved_ = ::dup(2);
    ASSERT_GE(saved_, 0);
    // After dup2 the write end is closed, leaving descriptor 2 as its only holder. Once finish
    // restores descriptor 2, no writer remains, read returns 0 and the reader thread ends.
    ASSERT_EQ(::dup2(pipe_[1], 2), 2);
    ::close(pipe_[1]);
    // Draining in a thread keeps writers from blocking on a full pipe while the test is still
    // logging.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  // Restores standard error and returns everything written meanwhile.
  std::string finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    // join returns only after the dup2 above has dropped the last write end; joining before that
    // would wait forever.
    reader_.join();
    ::close(pipe_[0]);
    return text_;
  }
  void TearDown() override {
    // Restores standard error when a test stops before calling finish, as on a failed ASSERT. A
    // joined thread is no longer joinable, so finish never runs twice.
    if (reader_.joinable()) finish();
  }

 private:
  // Both ends start at -1 until pipe2 fills them. text_ is written only by the reader thread and
  // read after the join.
  int pipe_[2]{-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST_F(CapturedStderr, EventsPassTheInstalledFilter) {
  // With no filter installed nothing is enabled, which is why the error logged before install is
  // missing from the output.
  EXPECT_FALSE(log::enabled(Level::Error, log::kMain));  // nothing before install
  log::error(log::kMain, "before install");
  // Main gets warn and above and the server target gets debug and above, so the info line is
  // dropped and the server's debug line is kept.
  log::install("warn,zelvo_shim::server=debug");
  log::info(log::kMain, "dropped");
  log::warn(log::kMain, "kept", {log::quoted("id", "a\tb")});
  log::debug(log::kServer, "connection ended: x");
  // mask_timestamps replaces each stamp with <time>, and the tab in the quoted value shows as \t.
  EXPECT_EQ(test_support::mask_timestamps(finish()),
            "<time>  WARN zelvo_shim: kept id=\"a\\tb\"\n"
            "<time> DEBUG zelvo_shim::server: connection ended: x\n");
}

// The bodies of the INFO lines of the session target in `out`, in order;
// a line without that head, or output not ending in a newline, fails.
std::vector<std::string> session_info_bodies(const std::string& out) {
  const std::string masked = test_support::mask_timestamps(out);
  const std::string head = "<time>  INFO zelvo_shim::session: ";
  std::vector<std::string> bodies;
  size_t pos = 0;
  while (pos < masked.size()) {
    size_t nl = masked.find('\n', pos);
    // A trailing piece without a newline records a failure and stops the scan, instead of
    // searching again from npos.
    EXPECT_NE(nl, std::string::npos);
    if (nl == std::string::npos) break;
    std::string_view one(masked.data() + pos, nl - pos);
    pos = nl + 1;
    // A line with any other head, such as one spliced from two writers, fails and ends the scan.
    EXPECT_TRUE(one.starts_with(head)) << one.substr(0, 80);
    if (!one.starts_with(head)) break;
    one.remove_prefix(head.size());
    bodies.emplace_back(one);
  }
  return bodies;
}

// Eight threads write 200 lines each, and every body is 300 copies of that thread's letter plus an
// n field. A line mixed from two writers would break the letter run, the " n=" marker or the digit
// tail.
TEST_F(CapturedStderr, LinesOfThreadsNeverInterleave) {
  log::install("info");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        log::info(log::kSession, body, {log::num("n", static_cast<uint64_t>(i))});
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto bodies = session_info_bodies(finish());
  for (std::string_view one : bodies) {
    // 300 copies of one thread's letter, " n=" and a number.
    ASSERT_GT(one.size(), 303u) << one;
    EXPECT_EQ(one.substr(0, 300), std::string(300, one[0])) << one;
    EXPECT_EQ(one.substr(300, 3), " n=");
    // Only digits may follow the marker, so no other line's text sits after it.
    EXPECT_EQ(one.substr(303).find_first_not_of("0123456789"), std::string_view::npos) << one;
  }
  // 1600 bodies in all, so none was lost and none merged into another.
  EXPECT_EQ(bodies.size(), size_t{kThreads * kLines});
}

// Lines far over PIPE_BUF: the pipe takes each in several pieces and lets
// other writers in between them, so only the lock keeps a line whole.
TEST_F(CapturedStderr, LongLinesOfThreadsNeverInterleave) {
  log::install("info");
  constexpr int kThreads = 4, kLines = 12;
  // 3 * 65536 + 11 bytes is over three times the reader's buffer, so each line reaches the reader
  // in several pieces.
  constexpr size_t kBody = 3 * 65536 + 11;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(kBody, static_cast<char>('a' + t));
      // No fields are passed, so a body is exactly the message.
      for (int i = 0; i < kLines; ++i) log::info(log::kSession, body);
    });
  }
  for (auto& th : threads) th.join();
  const auto bodies = session_info_bodies(finish());
  for (std::string_view one : bodies) {
    ASSERT_EQ(one.size(), kBody);
    // Every byte must equal the first one, which is the writing thread's own letter.
    ASSERT_EQ(one.find_first_not_of(one[0]), std::string_view::npos)
        << "a line holds another thread's text";
  }
  // 48 lines in all.
  EXPECT_EQ(bodies.size(), size_t{kThreads * kLines});
}
