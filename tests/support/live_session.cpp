#include "tests/support/live_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace zelvo::test_support {

using namespace std::chrono_literals;

std::shared_ptr<session::Session> spawn_session(std::vector<std::string> command,
                                                CreateOpts opts, size_t scrollback) {
  ::signal(SIGPIPE, SIG_IGN);
  opts.command = std::move(command);
  auto s = session::Session::spawn("t1", opts, scrollback, std::nullopt);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? *s : nullptr;
}

void stop_session(session::Session& s) {
  EXPECT_TRUE(s.kill(SIGKILL).ok());
  EXPECT_TRUE(eventually([&] { return !s.is_running(); }));
}

void feed(session::Session& s, std::string_view text) {
  s.on_output(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {

asio::awaitable<void> await_change(sync::WatchReceiver<SessionInfo>* rx, bool* fresh) {
  *fresh = co_await rx->changed();
}

}  // namespace

bool published(sync::WatchReceiver<SessionInfo>& rx) {
  asio::io_context io;
  bool fresh = false;
  asio::co_spawn(io, await_change(&rx, &fresh), asio::detached);
  io.poll();
  if (fresh) rx.latest();
  return fresh;
}

std::string shell_hook(std::string_view name) {
  static const char* digits = "0123456789abcdef";
  std::string json = "{\"hook\":\"" + std::string(name) + "\"}";
  std::string out = "\x1bP$d";
  for (unsigned char ch : json) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out + "\x1b\\";
}

ShimMsg message_of(const session::ClientItem& item) {
  if (const auto* live = std::get_if<session::LiveOutput>(&item)) {
    return ShimMsg::Output{(*live)->offset(), (*live)->copy(), false};
  }
  return std::get<ShimMsg>(item);
}

size_t unread_output(session::Session& s) {
  int pending = 0;
  EXPECT_EQ(::ioctl(s.master_fd(), FIONREAD, &pending), 0);
  return static_cast<size_t>(pending);
}

std::string ring_text(session::Session& s, uint64_t from) {
  session::Session::Locked l(s);
  auto out = l->ring.slice(from, l->ring.end());
  return out ? text_of(*out) : "";
}

namespace {

// The first complete line of the form "<digits> <digits>" in `out`.
std::optional<std::string> size_line(const std::string& out) {
  size_t begin = 0;
  for (size_t end; (end = out.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    std::string line = out.substr(begin, end - begin);
    size_t blank = line.find(' ');
    auto digits = [](std::string_view s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (blank != std::string::npos && digits(std::string_view(line).substr(0, blank)) &&
        digits(std::string_view(line).substr(blank + 1))) {
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string stty_size(session::Session& s) {
  uint64_t from = s.info().end;
  EXPECT_EQ(::write(s.master_fd(), "\n", 1), 1);
  std::optional<std::string> found;
  std::string out;
  eventually([&] {
    out = ring_text(s, from);
    return (found = size_line(out)).has_value();
  });
  EXPECT_TRUE(found) << out;
  return found.value_or("");
}

void QuietSession::SetUp() {
  CreateOpts opts;
  opts.name = "work";
  opts.meta = {{"k", "v"}};
  s = spawn_session({"sleep", "30"}, opts);
  ASSERT_TRUE(s);
}

void QuietSession::TearDown() {
  if (!s) return;
  EXPECT_TRUE(s->set_spill(std::nullopt).ok());
  stop_session(*s);
}

}  // namespace zelvo::test_support
