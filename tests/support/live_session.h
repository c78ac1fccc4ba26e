// Helpers for tests that run a real session on a real terminal and feed or
// inspect it directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shim/session.h"
#include "tests/support/bytes_text.h"
#include "tests/support/wait.h"

namespace zelvo::test_support {

// Session "t1" running `command` (SIGPIPE ignored, as under the shim).
// Fails the calling test and returns null when it cannot start.
std::shared_ptr<session::Session> spawn_session(std::vector<std::string> command,
                                                CreateOpts opts = {},
                                                size_t scrollback = 1 << 20);

// Kills the session's command and waits until its exit is recorded.
void stop_session(session::Session& s);

// Hands `text` to output handling as one chunk, as the reader would.
void feed(session::Session& s, std::string_view text);

// Whether a record was published since `rx` last looked (and marks it seen);
// never waits.
bool published(sync::WatchReceiver<SessionInfo>& rx);

// A shell-integration hook named `name` as a shell prints it: a DCS "$d"
// with the hex-encoded JSON {"hook":"<name>"}, ended by ESC backslash.
std::string shell_hook(std::string_view name);

// The message a client queue's entry stands for, as its client receives it.
ShimMsg message_of(const session::ClientItem& item);

// The bytes the terminal holds for the session's reader, not read yet.
size_t unread_output(session::Session& s);

// The retained output in [from, ring end), or "" when `from` is outside.
std::string ring_text(session::Session& s, uint64_t from);

// What `stty size` prints inside a session whose command runs
// `while read x; do stty size; done`: "<rows> <cols>".
std::string stty_size(session::Session& s);

// A session named "work" with the key "k" set to "v", whose command prints
// nothing, fed by the test itself; stopped with its spill turned off.
class QuietSession : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::shared_ptr<session::Session> s;
};

}  // namespace zelvo::test_support
