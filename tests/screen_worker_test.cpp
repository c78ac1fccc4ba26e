// The screen on its own thread gives what the screen fed in place gives,
// whatever runs ahead of it, and stops cleanly with work queued.
#include "shim/screen_worker.h"

#include "shim/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include <fmt/format.h>

#include "tests/support/bytes_text.h"

namespace zelvo {
namespace {

using test_support::bytes_of;

// Lines, colours, cursor hops, scroll margins, insert mode, the alternate
// screen and text split inside its characters, from a fixed seed.
std::string busy_output(std::mt19937& rng, size_t len) {
  std::string out;
  while (out.size() < len) {
    switch (rng() % 8) {
      case 0: out += fmt::format("\x1b[{};{}H", 1 + rng() % 30, 1 + rng() % 100); break;
      case 1: out += fmt::format("\x1b[38;5;{}m", rng() % 256); break;
      case 2: out += fmt::format("\x1b[2;{}r\n\n\x1b[r", 3 + rng() % 20); break;
      case 3: out += rng() % 2 ? "\x1b[4h" : "\x1b[4l"; break;
      case 4: out += rng() % 4 ? "\x1b[K" : (rng() % 2 ? "\x1b[?1049h" : "\x1b[?1049l"); break;
      case 5: out += "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81"; break;
      default: out += fmt::format("line {} of the output\r\n", rng()); break;
    }
  }
  return out;
}

TEST(ScreenWorker, GivesWhatTheScreenFedInPlaceGives) {
  std::mt19937 rng(7);
  ScreenWorker worker(Screen(24, 80));
  Screen direct(24, 80);
  for (int round = 0; round < 40; ++round) {
    // Often more than the worker queues, so that feeding waits for it.
    const std::string output = busy_output(rng, round % 4 == 0 ? 3 * ScreenWorker::kQueueLimit : 9000);
    for (size_t at = 0; at < output.size();) {
      const size_t size = std::min<size_t>(1 + rng() % 8192, output.size() - at);
      const auto chunk = bytes_of(std::string_view(output).substr(at, size));
      worker.feed(chunk);
      direct.feed(chunk);
      at += size;
    }
    switch (round % 3) {
      case 0: ASSERT_EQ(worker.alternate_screen(), direct.alternate_screen()) << "round " << round; break;
      case 1: {
        const auto rows = static_cast<uint16_t>(5 + rng() % 40);
        const auto cols = static_cast<uint16_t>(5 + rng() % 120);
        worker.set_size(rows, cols);
        direct.set_size(rows, cols);
        ASSERT_EQ(worker.rows(), rows);
        ASSERT_EQ(worker.cols(), cols);
        break;
      }
      default: break;
    }
    ASSERT_EQ(worker.state_formatted(), direct.state_formatted()) << "round " << round;
  }
}

// Chunks handed over where a small ring holds them: one that spans two
// blocks goes in several runs, and the ring lets every block go and takes
// it again for newer output long before the screen, which sleeps until
// enough is queued, models the chunk.
TEST(ScreenWorker, ModelsSharedChunksAfterTheRingHasMovedOn) {
  std::mt19937 rng(11);
  ring::Ring ring(4096, 1024);
  ScreenWorker worker(Screen(24, 80));
  Screen direct(24, 80);
  for (int round = 0; round < 12; ++round) {
    const std::string output = busy_output(rng, round % 3 == 0 ? 3 * ScreenWorker::kQueueLimit : 20000);
    const Bytes all = bytes_of(output);
    for (size_t at = 0; at < output.size();) {
      const size_t size = std::min<size_t>(1 + rng() % 3000, output.size() - at);
      const auto chunk = std::span(all).subspan(at, size);
      const uint64_t offset = ring.end();
      ring.push(chunk);
      worker.feed(*ring.share(offset, ring.end()));
      direct.feed(chunk);
      at += size;
    }
    ASSERT_EQ(worker.state_formatted(), direct.state_formatted()) << "round " << round;
  }
}

// The repaint is asked for in line with the output: the call returns at
// once, however much the screen has still to model (the session holds its
// lock around it), and the result is the screen as of the call, whatever is
// fed or resized after it.
TEST(ScreenWorker, RepaintIsTheScreenAsOfTheRequestWithoutWaitingForIt) {
  ScreenWorker worker(Screen(1024, 1024));
  Screen direct(1024, 1024);
  auto feed_both = [&](const std::string& output) {
    const Bytes all = bytes_of(output);
    for (size_t at = 0; at < output.size(); at += 4096) {
      const auto chunk = std::span(all).subspan(at, std::min<size_t>(4096, output.size() - at));
      worker.feed(chunk);
      direct.feed(chunk);
    }
  };
  // Each alignment test fills the whole 1024x1024 screen: a long backlog.
  std::string storm = "\x1b[?1049h";
  for (int i = 0; i < 30000; ++i) storm += "\x1b#8";
  storm += "\x1b[5;5Hmark";
  feed_both(storm);

  auto repaint = worker.alternate_state_later();
  const bool ready_at_once = repaint.try_receive() || repaint.ended();
  const Bytes expected = direct.state_formatted();
  feed_both("\x1b[2J\x1b[Hlater output");
  worker.set_size(24, 80);
  feed_both("\x1b[?1049l");
  EXPECT_FALSE(ready_at_once) << "asking for the repaint waited for the screen";
  const auto got = repaint.receive_blocking();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);

  // Off the alternate screen there is nothing to repaint.
  EXPECT_EQ(worker.alternate_state_later().receive_blocking(), std::nullopt);
  EXPECT_EQ(worker.rows(), 24);
}

TEST(ScreenWorker, StopsWithChunksQueued) {
  std::mt19937 rng(3);
  const std::string output = busy_output(rng, ScreenWorker::kQueueLimit);
  {
    ScreenWorker worker(Screen(60, 200));
    for (int i = 0; i < 4; ++i) worker.feed(bytes_of(output));
  }
  // Replaced while busy: the old thread stops, the new screen starts empty.
  ScreenWorker worker(Screen(24, 80));
  worker.feed(bytes_of(output));
  worker = ScreenWorker(Screen(24, 80));
  EXPECT_EQ(worker.state_formatted(), Screen(24, 80).state_formatted());
  EXPECT_FALSE(worker.alternate_screen());
}

}  // namespace
}  // namespace zelvo
