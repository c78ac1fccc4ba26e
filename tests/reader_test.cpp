// The "pty-reader" thread and its pause handshake on a real terminal: an
// idle reader sleeps, a pause reaches it at once, and pauses are counted so
// that one pauser giving up never lets the reader run under another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/live_session.h"
#include "tests/support/proc_watch.h"

using namespace zelvo;
using namespace zelvo::test_support;
using namespace std::chrono_literals;
using session::Session;

TEST(Reader, IdleReaderSleepsUntilOutputOrAPause) {
  auto s = spawn_session({"cat"});
  ASSERT_TRUE(s);
  // Once the command's start is quiet, the reader waits without a time
  // limit: a quiet terminal wakes it not once.
  ASSERT_TRUE(eventually([&] {
    const uint64_t before = switches_of(::getpid(), "pty-reader");
    // No event shows that a wake-up did not happen: the test measures a
    // quiet stretch of its own choosing.
    std::this_thread::sleep_for(300ms);
    return switches_of(::getpid(), "pty-reader") == before;
  }));

  // A pause reaches it in its wait, and output after the resume is read.
  ASSERT_TRUE(s->reader_ctl().pause(10s));
  s->reader_ctl().resume();
  ASSERT_EQ(::write(s->master_fd(), "x\n", 2), 2);
  EXPECT_TRUE(eventually([&] { return ring_text(*s, 0) == "x\r\nx\r\n"; })) << ring_text(*s, 0);
  stop_session(*s);
}

TEST(Reader, PausesAreCounted) {
  auto s = spawn_session({"cat"});
  ASSERT_TRUE(s);
  session::ReaderCtl& reader = s->reader_ctl();
  ASSERT_TRUE(reader.pause(10s));
  ASSERT_TRUE(reader.pause(10s));  // a second pauser finds it parked

  // The first pauser gives up; the second still holds the reader.
  reader.resume();
  ASSERT_EQ(::write(s->master_fd(), "a\n", 2), 2);
  // The echo and cat's copy wait on the terminal: a reader that ran would
  // have taken them.
  EXPECT_TRUE(eventually([&] { return unread_output(*s) == 6; }));
  EXPECT_EQ(ring_text(*s, 0), "");
  EXPECT_TRUE(reader.pause(0ms));  // still parked
  reader.resume();

  reader.resume();
  EXPECT_TRUE(eventually([&] { return ring_text(*s, 0) == "a\r\na\r\n"; })) << ring_text(*s, 0);
  // An unmatched resume changes nothing.
  reader.resume();
  ASSERT_TRUE(reader.pause(10s));
  reader.resume();
  stop_session(*s);
}
