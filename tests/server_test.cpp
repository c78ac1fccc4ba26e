// The socket server, end to end: admission, request framing and every
// one-shot request, subscriptions, removal and the hand-over refusals,
// through the real binary; the stop schedule of removal in this process,
// with its waits shortened.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "shim/server.h"
#include "tests/support/client.h"
#include "tests/support/live_session.h"
#include "tests/support/proc_watch.h"
#include "tests/support/thread_stop.h"

using namespace zelvo;
using namespace zelvo::test_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The text of an Error reply, or a description of whatever came instead.
std::string error_text(const Result<ShimMsg>& reply) {
  if (!reply) return "no reply: " + reply.error().to_string();
  if (auto* e = reply->get<ShimMsg::Error>()) return e->message;
  return "not an error";
}

bool is_ok(const Result<ShimMsg>& reply) { return reply && reply->get<ShimMsg::Ok>(); }

// The log once a later request has been answered, for checks that a line
// is absent: connections that ended before it have been handled by then.
std::string log_after_a_request(const TestShim& shim) {
  EXPECT_TRUE(shim.request(ShimRequest::Version{}));
  return shim.log();
}

Bytes length_prefix(uint32_t len) {
  return {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

// Reads Attached and the replay after it, up to the live offset; the
// messages read, or nothing (with a failure) when something else comes.
std::optional<std::vector<ShimMsg::Output>> read_replay(Client& client,
                                                        ShimMsg::Attached& attached) {
  auto first = client.read();
  if (!first || !*first || !(**first).get<ShimMsg::Attached>()) {
    ADD_FAILURE() << "no Attached first";
    return std::nullopt;
  }
  attached = *(**first).get<ShimMsg::Attached>();
  std::vector<ShimMsg::Output> replay;
  for (uint64_t at = attached.from; at < attached.live_from;) {
    auto m = client.read();
    if (!m || !*m || !(**m).get<ShimMsg::Output>()) {
      ADD_FAILURE() << "the replay ended at " << at;
      return std::nullopt;
    }
    replay.push_back(*(**m).get<ShimMsg::Output>());
    at = replay.back().offset + replay.back().data.size();
  }
  return replay;
}

// The repaint a scrollback attach gets after its replay: one message ending
// at the live offset again, drawing the full-screen program. Nothing (with a
// failure) when it does not come.
std::optional<std::string> read_repaint(Client& client) {
  ShimMsg::Attached attached;
  if (!read_replay(client, attached)) return std::nullopt;
  auto m = client.read();
  if (!m || !*m || !(**m).get<ShimMsg::Output>()) {
    ADD_FAILURE() << "no repaint";
    return std::nullopt;
  }
  const auto& out = *(**m).get<ShimMsg::Output>();
  EXPECT_TRUE(out.replay);
  EXPECT_EQ(out.offset + out.data.size(), attached.live_from);
  return text_of(out.data);
}

}  // namespace

TEST(Server, VersionInfoKillTrimAndSpill) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "echo some output; exec cat"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();

  auto version = shim.request(ShimRequest::Version{});
  ASSERT_TRUE(version && version->get<ShimMsg::Version>());
  const auto& v = *version->get<ShimMsg::Version>();
  EXPECT_EQ(v.build.size(), 16u);
  EXPECT_EQ(v.build.find_first_not_of("0123456789abcdef"), std::string::npos) << v.build;
  EXPECT_EQ(v.handoff_format, 2u);
  EXPECT_EQ(v.generation, 0u);

  auto info = shim.request(ShimRequest::Info{});
  ASSERT_TRUE(info && info->get<ShimMsg::Info>());
  EXPECT_EQ(info->get<ShimMsg::Info>()->info.id, "t1");
  EXPECT_TRUE(info->get<ShimMsg::Info>()->info.state.get<SessionState::Running>());

  EXPECT_TRUE(is_ok(shim.request(ShimRequest::Kill{0})));
  EXPECT_TRUE(error_text(shim.request(ShimRequest::Kill{999})).starts_with("kill: ")) ;

  ASSERT_TRUE(eventually([&] {
    auto record = info_of(shim);
    return record && record->end > 0;
  }));
  EXPECT_TRUE(is_ok(shim.request(ShimRequest::Trim{0})));
  info = shim.request(ShimRequest::Info{});
  ASSERT_TRUE(info && info->get<ShimMsg::Info>());
  EXPECT_GT(info->get<ShimMsg::Info>()->info.start, 0u);
  EXPECT_EQ(info->get<ShimMsg::Info>()->info.start, info->get<ShimMsg::Info>()->info.end);

  const fs::path spill = shim.base() / "spill";
  EXPECT_TRUE(is_ok(shim.request(ShimRequest::SetSpill{SpillConfig{spill, 1 << 20}})));
  EXPECT_TRUE(fs::is_directory(spill / "t1"));
  EXPECT_TRUE(is_ok(shim.request(ShimRequest::SetSpill{std::nullopt})));
  EXPECT_FALSE(fs::exists(spill / "t1"));
  EXPECT_NE(error_text(shim.request(ShimRequest::SetSpill{SpillConfig{"/dev/null/x", 1 << 20}})),
            "not an error");
}

TEST(Server, RequestFraming) {
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();

  // Ends before a whole length: no reply, nothing logged.
  for (size_t sent : {0, 2}) {
    auto c = shim.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_raw(Bytes(sent, 0)));
    c->shutdown_send();
    EXPECT_TRUE(c->ends());
  }
  EXPECT_FALSE(contains(log_after_a_request(shim), "connection ended")) << shim.log();

  {  // One byte over the limit: closed unread, without a reply.
    auto c = shim.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_raw(length_prefix((16u << 20) + 1)));
    EXPECT_TRUE(c->ends());
    EXPECT_TRUE(shim.log_shows(" DEBUG zelvo_shim::server: connection ended: frame too large\n"))
        << shim.log();
  }
  {  // Exactly at the limit: read whole; what follows the request is ignored.
    auto c = shim.connect();
    ASSERT_TRUE(c);
    Bytes frame = length_prefix(16u << 20);
    frame.resize(4 + (16u << 20), 0);  // tag 0: Info
    ASSERT_TRUE(c->write_raw(frame));
    auto reply = c->read();
    ASSERT_TRUE(reply && *reply) << (reply ? "end" : reply.error().to_string());
    EXPECT_TRUE((*reply)->get<ShimMsg::Info>());
  }
  {  // No such request.
    auto c = shim.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_raw(Bytes{0, 0, 0, 1, 10}));
    EXPECT_TRUE(c->ends());
    EXPECT_TRUE(shim.log_shows("connection ended: " + std::string(kErrEnum) + "\n"))
        << shim.log();
  }
}

TEST(Server, SubscriptionFollowsChangesAndEndsOnAByte) {
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half close" : "one byte");
    auto sub = shim.connect();
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->send(ShimRequest::Subscribe{}));
    auto first = sub->read();
    ASSERT_TRUE(first && *first && (*first)->get<ShimMsg::Update>());

    const std::string name = half_close ? "second" : "first";
    MetaUpdate update{std::optional<std::string>(name), {{"k", "v"}}};
    EXPECT_TRUE(is_ok(shim.request(ShimRequest::SetMeta{update})));
    bool seen = false;
    while (!seen) {
      auto next = sub->read(5s);
      ASSERT_TRUE(next && *next) << (next ? "end" : next.error().to_string());
      auto* u = (*next)->get<ShimMsg::Update>();
      ASSERT_TRUE(u);
      seen = u->info.name == name && u->info.meta.at("k") == "v";
    }

    if (half_close) {
      sub->shutdown_send();
    } else {
      ASSERT_TRUE(sub->write_raw(Bytes{'x'}));
    }
    // Updates already on their way may still arrive; then the stream ends.
    for (;;) {
      auto next = sub->read(5s);
      ASSERT_TRUE(next) << next.error().to_string();
      if (!*next) break;
      EXPECT_TRUE((*next)->get<ShimMsg::Update>());
    }
  }
  EXPECT_FALSE(contains(log_after_a_request(shim), "connection ended")) << shim.log();
}

TEST(Server, SubscribersThatStopSeeAnOrderlyEnd) {
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  std::vector<Client> subscribers;
  for (int i = 0; i < 50; ++i) {
    auto sub = shim.connect();
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->send(ShimRequest::Subscribe{}));
    auto first = sub->read();
    ASSERT_TRUE(first && *first && (*first)->get<ShimMsg::Update>());
    subscribers.push_back(std::move(*sub));
  }
  for (auto& sub : subscribers) ASSERT_TRUE(sub.write_raw(Bytes{'x'}));
  // Whatever is still on its way, each stream ends with an end of stream,
  // never with a reset.
  size_t resets = 0;
  for (auto& sub : subscribers) {
    const int fd = sub.fd();
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      uint8_t buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0) resets += errno == ECONNRESET;
      EXPECT_TRUE(n == 0) << std::strerror(errno);
      break;
    }
  }
  EXPECT_EQ(resets, 0u);
}

TEST(Server, HandoffRefusals) {
  ShimSetup exited_setup;
  exited_setup.id = "gone";
  exited_setup.command = {"/bin/sh", "-c", "exit 0"};
  TestShim exited(exited_setup);
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(exited.ready()) << exited.log();

  struct Case {
    const TestShim* target;
    std::string exe;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const Case cases[] = {
      {&shim, "bin/shim", "not a program path: \"bin/shim\""},
      {&shim, "", "not a program path: \"\""},
      {&shim, "a\"b\tc\n", "not a program path: \"a\\\"b\\tc\\n\""},
      {&exited, "/bin/true", "the session has exited"},
      {&shim, "/no/such/program", "run /no/such/program: "},
      {&shim, "/bin/false",
       "/bin/false can't take over a session from this shim (handoff format 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    if (c.target == &exited) {
      ASSERT_TRUE(exit_on_record(exited));
    }
    std::string text = error_text(c.target->request(ShimRequest::Handoff{c.exe}));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }

  // A candidate that accepts gets the Ok, sees the end of the stream, and
  // takes the session over.
  auto c = shim.connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(ShimRequest::Handoff{ZELVO_SHIM_BIN}));
  auto ok = c->read();
  ASSERT_TRUE(ok && *ok && (*ok)->get<ShimMsg::Ok>());
  EXPECT_TRUE(c->ends());
  EXPECT_TRUE(shim.log_shows(" INFO zelvo_shim::handoff: took over the session")) << shim.log();
  EXPECT_TRUE(shim.request(ShimRequest::Info{}));
}

namespace {

asio::awaitable<void> handle_into(std::shared_ptr<frame::Socket> socket, server::Shared shared,
                                  std::optional<Status>* out) {
  *out = co_await server::handle(std::move(socket), std::move(shared));
}

asio::awaitable<void> take(sync::Notify* notify, bool* taken) {
  co_await notify->wait();
  *taken = true;
}

// Whether `notify` holds a permit: a wait for it finishes without waiting.
bool has_permit(sync::Notify& notify, asio::io_context& io) {
  bool taken = false;
  asio::co_spawn(io, take(&notify, &taken), asio::detached);
  io.restart();
  io.poll();
  const bool had = taken;
  if (!had) {  // lets the waiting task end
    notify.notify_one();
    io.restart();
    io.poll();
  }
  return had;
}

}  // namespace

TEST(Server, RemoveStopsACommandThatIgnoresHangUp) {
  // In this process, with the hang-up's wait shortened: the server on a
  // session of the test's own, its client on the other end of a socket pair.
  constexpr auto kHangUpWait = 300ms;
  struct Case {
    std::string what;
    std::string script;
    std::chrono::milliseconds hang_up_wait;
    bool client_waits;
    int signal;  // what ended the command
  };
  const Case cases[] = {
      {"ends on the hang-up", "echo ready; read line", 20s, true, SIGHUP},
      {"ignores the hang-up", "trap '' HUP; echo ready; read line", kHangUpWait, true, SIGKILL},
      // The reply cannot be written: the command is killed all the same, but
      // the shim goes on.
      {"ignores the hang-up, client gone", "trap '' HUP; echo ready; read line", kHangUpWait,
       false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = spawn_session({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(session);
    // The trap is set once the command has printed.
    ASSERT_TRUE(eventually([&] { return session->info().end > 0; }));

    auto shutdown = std::make_shared<sync::Notify>();
    asio::io_context io;
    asio::thread_pool blocking(1);
    const server::StopStep steps[] = {{SIGHUP, c.hang_up_wait}, {SIGKILL, 20s}};
    server::Shared shared{session, shutdown, nullptr,
                          Runtime{io.get_executor(), blocking.executor()}};
    shared.remove_steps = steps;

    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::optional<Client> client(std::in_place, ends[0]);
    auto socket = std::make_shared<frame::Socket>(io);
    socket->assign(asio::local::stream_protocol(), ends[1]);
    ASSERT_TRUE(client->send(ShimRequest::Remove{}));
    if (!c.client_waits) client.reset();

    const auto start = Clock::now();
    std::optional<Status> served;
    asio::co_spawn(io, handle_into(socket, shared, &served), asio::detached);
    while (!served && io.run_one_for(30s)) {
    }
    const auto took = Clock::now() - start;
    ASSERT_TRUE(served);
    socket.reset();

    const SessionInfo info = session->info();
    const auto* exited = info.state.get<SessionState::Exited>();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->signal, std::optional<int32_t>(c.signal));
    // A kill only once the hang-up's wait ran out; an answer as soon as the
    // exit is out, long before the wait that follows the signal runs out.
    if (c.signal == SIGKILL) {
      EXPECT_GE(took, kHangUpWait);
    }
    EXPECT_LT(took, 10s);
    if (c.client_waits) {
      EXPECT_TRUE(served->ok()) << served->error().to_string();
      auto reply = client->read(5s);
      ASSERT_TRUE(reply && *reply);
      EXPECT_TRUE((*reply)->get<ShimMsg::Ok>());
      EXPECT_TRUE(has_permit(*shutdown, io));
    } else {
      EXPECT_FALSE(served->ok());
      EXPECT_FALSE(has_permit(*shutdown, io));
    }
  }
}

TEST(Server, RemoveAfterTheExitAnswersAtOnce) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "exit 7"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(exit_on_record(shim));
  const auto start = Clock::now();
  EXPECT_TRUE(is_ok(shim.request(ShimRequest::Remove{})));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(shim.wait(5s), 0);
}

TEST(Server, RejectsPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  // Let the other user reach the socket at all.
  fs::permissions(shim.base(), fs::perms::all);
  fs::permissions(shim.runtime_dir(), fs::perms::all);
  fs::permissions(shim.runtime_dir() / "shims", fs::perms::all);
  fs::permissions(shim.socket(), fs::perms::all);

  const std::string path = shim.socket().string();
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // The shim may have closed the connection already: then this fails.
    const uint8_t info[] = {0, 0, 0, 1, 0};
    (void)::send(fd, info, sizeof info, MSG_NOSIGNAL);
    char byte;
    // Closed without a reply: end of stream or a reset.
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 5);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(shim.log_shows(fmt::format(" WARN zelvo_shim::server: rejecting connection from "
                                         "Ok(UCred {{ pid: Some({}), uid: 65534, gid: 65534 }})\n",
                                         child)))
      << shim.log();
}

TEST(Server, AcceptFailuresPauseAndRetry) {
  if (kChecksNeedDescriptors) GTEST_SKIP() << "UBSan needs descriptors of its own";
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  // Out of descriptors: every accept fails until the limit is raised again.
  // The limit is the lowest free descriptor, once start-up is over and the
  // connections so far have been closed (the listener is the one socket
  // left) and both event loops hold their descriptors.
  ASSERT_TRUE(info_of(shim));
  ASSERT_TRUE(eventually([&] {
    return descriptors_of(shim.pid(), "anon_inode:[eventpoll]") == 2u &&
           descriptors_of(shim.pid(), "anon_inode:[timerfd]") == 2u &&
           descriptors_of(shim.pid(), "socket:") == 1u;
  }));
  std::set<rlim_t> open_fds;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", shim.pid()))) {
    open_fds.insert(std::stoul(e.path().filename().string()));
  }
  rlim_t lowest_free = 0;
  while (open_fds.count(lowest_free)) ++lowest_free;
  rlimit old{};
  rlimit tight{lowest_free, lowest_free};
  ASSERT_EQ(::prlimit(shim.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  tight.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(shim.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  const auto tightened = Clock::now();
  auto waiting = shim.connect();  // queued in the backlog meanwhile
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->send(ShimRequest::Version{}));
  const std::string line =
      " WARN zelvo_shim::server: accept failed: Too many open files (os error 24)\n";
  auto failures = [&] {
    const std::string log = shim.log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // One try every 50 ms, not a busy loop: the third failure comes after
  // two pauses.
  EXPECT_TRUE(eventually([&] { return failures() >= 3; })) << shim.log();
  EXPECT_GE(Clock::now() - tightened, 100ms);
  ASSERT_EQ(::prlimit(shim.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  auto reply = waiting->read();
  ASSERT_TRUE(reply && *reply && (*reply)->get<ShimMsg::Version>());
  EXPECT_LE(failures(), 2 + static_cast<size_t>((Clock::now() - tightened) / 50ms)) << shim.log();
}

TEST(Server, NoDescriptorOutlivesAnExec) {
  // Only what a successor is handed on purpose may survive an in-place
  // update: every descriptor from 3 up is close-on-exec, accepted
  // connections included.
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto subscriber = shim.connect();
  ASSERT_TRUE(subscriber && subscriber->send(ShimRequest::Subscribe{}));
  ASSERT_TRUE(subscriber->read());
  auto attached = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(attached && attached->read());

  size_t sockets = 0;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fdinfo", shim.pid()))) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd < 3) continue;
    std::ifstream info(e.path());
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    // A descriptor the shim closed between the listing and the read (a
    // short-lived one, or a probe connection) has no entry left to check.
    if (!(info >> flags)) continue;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "descriptor " << fd;
    std::error_code ec;
    auto target = fs::read_symlink(fmt::format("/proc/{}/fd/{}", shim.pid(), fd), ec);
    sockets += target.string().starts_with("socket:");
  }
  EXPECT_GE(sockets, 3u);  // the listener and the two connections
}

TEST(Server, AttachesWaitingForTheScreenHoldNoThread) {
  // A full-screen program with history in the spill. Its screen is held
  // still while twice as many clients attach as the blocking pool has
  // threads: each waits for its repaint, and all of them are registered.
  // A raw attach, whose spilled history is read on that pool, is served
  // meanwhile; every repaint comes once the screen goes on.
  TempDir spill_dir;
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "seq 1 30000; printf '\\033[?1049hfull screen'; exec cat"};
  setup.extra_args = {"--scrollback", "65536", "--spill-dir", spill_dir.path().string(),
                      "--spill-limit", std::to_string(16 << 20)};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(eventually([&] {
    auto info = info_of(shim);
    return info && info->alt_screen;
  }));
  {
    // Once one repaint shows the program, the screen has modelled all of
    // the output and sleeps: stopped there, it holds nothing others need.
    auto first = attach(shim.socket(), AttachMode::Scrollback{}, std::nullopt, true);
    ASSERT_TRUE(first);
    auto repaint = read_repaint(*first);
    ASSERT_TRUE(repaint && contains(*repaint, "full screen"));
  }
  const pid_t screen = thread_named(shim.pid(), "screen");
  ASSERT_NE(screen, 0);
  // Asleep before and after a round trip: not just waiting a moment for a
  // lock.
  ASSERT_TRUE(eventually([&] {
    return thread_sleeps(shim.pid(), screen) && info_of(shim) && thread_sleeps(shim.pid(), screen);
  }));
  std::optional<ThreadStop> held(std::in_place, screen);
  if (!held->stopped()) GTEST_SKIP() << held->stopped().error().to_string();

  constexpr size_t kWaiting = 8;
  std::vector<Client> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    auto client = attach(shim.socket(), AttachMode::Scrollback{}, Size{100, 30});
    ASSERT_TRUE(client);
    waiting.push_back(std::move(*client));
  }
  EXPECT_TRUE(eventually([&] {
    auto info = info_of(shim);
    return info && info->clients.size() == kWaiting;
  })) << "attaches queued for a thread";

  auto raw = attach(shim.socket(), AttachMode::Raw{});
  ASSERT_TRUE(raw);
  ShimMsg::Attached attached;
  auto replay = read_replay(*raw, attached);
  ASSERT_TRUE(replay);
  EXPECT_EQ(attached.from, 0u);  // the spilled history came first
  uint64_t at = 0;
  for (const auto& out : *replay) {
    EXPECT_EQ(out.offset, at);
    at = out.offset + out.data.size();
  }

  held.reset();
  for (Client& client : waiting) {
    auto repaint = read_repaint(client);
    ASSERT_TRUE(repaint);
    EXPECT_TRUE(repaint->starts_with("\x1b[?1049h"));
    EXPECT_TRUE(contains(*repaint, "full screen"));
  }
}
