// The main loop, end to end: start-up on the socket path, removal, exit
// retention and clean-up, through the real binary.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/client.h"
#include "tests/support/proc_watch.h"

using namespace zelvo;
using namespace zelvo::test_support;
namespace fs = std::filesystem;

namespace {

// Leaves a socket file behind that nothing listens on, as a shim that died.
void dead_socket_at(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace

TEST(Service, StartsAndIsRemoved) {
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  struct stat st {};
  ASSERT_EQ(::stat(shim.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(shim.runtime_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  auto info = shim.request(ShimRequest::Info{});
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_TRUE(info->get<ShimMsg::Info>());
  const uint32_t pid = info->get<ShimMsg::Info>()->info.pid;
  EXPECT_TRUE(contains(shim.log(), fmt::format(" INFO zelvo_shim: session started id=t1 pid={}\n", pid)))
      << shim.log();

  auto removed = shim.request(ShimRequest::Remove{});
  ASSERT_TRUE(removed) << removed.error().to_string() << shim.log();
  EXPECT_TRUE(removed->get<ShimMsg::Ok>());
  EXPECT_EQ(shim.wait(5s), 0);
  EXPECT_TRUE(contains(shim.log(), " INFO zelvo_shim: session removed id=t1\n")) << shim.log();
  EXPECT_FALSE(contains(shim.log(), "exit retention passed")) << shim.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(shim.socket())));
}

TEST(Service, SecondShimForTheSameIdIsRefused) {
  TestShim first;
  ASSERT_TRUE(first.ready()) << first.log();
  TempDir other;
  TestShim second(other, TestShim::args_for(ShimSetup{}, first.runtime_dir()));
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_TRUE(contains(second.log(), "zelvo-shim: a shim for t1 is already running\n"))
      << second.log();
  // The first one still serves on its socket.
  auto info = first.request(ShimRequest::Info{});
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_TRUE(info->get<ShimMsg::Info>());
}

TEST(Service, StaleSocketPathIsReplaced) {
  for (bool socket_file : {true, false}) {
    SCOPED_TRACE(socket_file ? "dead socket" : "regular file");
    TempDir base;
    const fs::path shims = base.path() / "run" / "shims";
    fs::create_directories(shims);
    const fs::path path = shims / "t1.sock";
    if (socket_file) {
      dead_socket_at(path);
    } else {
      std::ofstream(path) << "left over";
    }
    TestShim shim(base, TestShim::args_for(ShimSetup{}, base.path() / "run"));
    ASSERT_TRUE(wait_for_socket(path, 10s)) << shim.log();
    auto info = request(path, ShimRequest::Info{});
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_TRUE(info->get<ShimMsg::Info>());
  }
}

TEST(Service, RetentionZeroEndsAtOnceAndCleansUp) {
  TempDir base;
  const fs::path spill = base.path() / "spill";
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "echo bye"};
  setup.retention_secs = 0;
  setup.extra_args = {"--spill-dir", spill.string(), "--spill-limit", "1048576"};
  TestShim shim(base, TestShim::args_for(setup, base.path() / "run"));
  EXPECT_EQ(shim.wait(10s), 0) << shim.log();
  const std::string log = shim.log();
  EXPECT_TRUE(contains(log, " INFO zelvo_shim: session exited; keeping output for 0ns id=t1\n"))
      << log;
  EXPECT_TRUE(contains(log, " INFO zelvo_shim: exit retention passed id=t1\n")) << log;
  EXPECT_FALSE(contains(log, "session removed")) << log;
  EXPECT_FALSE(fs::exists(fs::symlink_status(base.path() / "run" / "shims" / "t1.sock")));
  EXPECT_TRUE(fs::exists(spill));
  EXPECT_FALSE(fs::exists(spill / "t1"));
}

TEST(Service, RemovalDuringRetentionEndsIt) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "exit 3"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  // The exit shows in the record; the shim keeps serving.
  ASSERT_TRUE(exit_on_record(shim));
  EXPECT_TRUE(shim.log_shows(" INFO zelvo_shim: session exited; keeping output for 600s id=t1\n"))
      << shim.log();
  auto removed = shim.request(ShimRequest::Remove{});
  ASSERT_TRUE(removed) << removed.error().to_string() << shim.log();
  EXPECT_TRUE(removed->get<ShimMsg::Ok>());
  EXPECT_EQ(shim.wait(5s), 0);
  EXPECT_TRUE(contains(shim.log(), "session removed id=t1\n")) << shim.log();
  EXPECT_FALSE(contains(shim.log(), "exit retention passed")) << shim.log();
}

TEST(Service, StartUpFailures) {
  struct Case {
    const char* what;
    ShimSetup setup;
    std::string runtime_tail;  // appended to the runtime directory
    std::string message_start;
  };
  ShimSetup missing_program;
  missing_program.command = {"no-such-program-here"};
  const Case cases[] = {
      {"program not found", missing_program, "", "zelvo-shim: spawn command: "},
      {"socket path too long", ShimSetup{}, "/" + std::string(120, 'd'),
       "zelvo-shim: bind "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const fs::path runtime = base.path().string() + c.runtime_tail;
    TestShim shim(base, TestShim::args_for(c.setup, runtime));
    EXPECT_EQ(shim.wait(10s), 1);
    const std::string log = shim.log();
    EXPECT_TRUE(contains(log, "\n" + c.message_start) || log.starts_with(c.message_start)) << log;
    // Nothing is left at the socket path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / "shims" / "t1.sock")));
  }
}

TEST(Service, ShortOfDescriptorsItStartsWholeOrNotAtAll) {
  // From a limit too low for anything up to the first at which the shim
  // starts: every descriptor start-up takes runs out at some step. The
  // shim either refuses before its command runs, leaving nothing behind, or
  // starts whole and serves once descriptors are free again.
  if (kChecksNeedDescriptors) GTEST_SKIP() << "UBSan needs descriptors of its own";
  size_t refused = 0;
  bool served = false;
  for (unsigned limit = 4; !served && limit < 128; ++limit) {
    SCOPED_TRACE(fmt::format("at most {} descriptors", limit));
    ShimSetup setup;
    setup.open_files = limit;
    TestShim shim(setup);
    // Start-up is over when the shim has ended or has started its session
    // with both event loops (the workers' and the main loop's) in place.
    ASSERT_TRUE(eventually([&] {
      return shim.wait(0ms) || (contains(shim.log(), "session started") &&
                                descriptors_of(shim.pid(), "anon_inode:[eventpoll]") == 2u);
    })) << shim.log();
    if (shim.wait(0ms)) {
      // Too few for the loader: the program never ran.
      if (contains(shim.log(), "error while loading shared libraries")) continue;
      ++refused;
      EXPECT_EQ(shim.wait(0ms), 1);
      const std::string log = shim.log();
      EXPECT_TRUE(contains(log, "\nzelvo-shim: ") || log.starts_with("zelvo-shim: ")) << log;
      EXPECT_TRUE(contains(log, "Too many open files")) << log;
      EXPECT_FALSE(contains(log, "session started")) << log;
      EXPECT_FALSE(fs::exists(fs::symlink_status(shim.socket())));
      continue;
    }
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_EQ(::prlimit(shim.pid(), RLIMIT_NOFILE, &ours, nullptr), 0);
    auto info = info_of(shim);
    ASSERT_TRUE(info) << shim.log();
    EXPECT_TRUE(info->state.get<SessionState::Running>());
    EXPECT_EQ(::kill(static_cast<pid_t>(info->pid), 0), 0);
    served = true;
  }
  EXPECT_TRUE(served);
  EXPECT_GT(refused, 0u);
}
