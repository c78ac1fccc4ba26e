#include "shim/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "proto/error.h"
#include "proto/paths.h"
#include "proto/wire.h"
#include "shim/config.h"
#include "shim/handoff_state.h"
#include "shim/log.h"
#include "shim/service.h"

namespace zelvo {

namespace {

// Writes to a peer that has gone away must fail with EPIPE instead of ending
// the process, and descriptors 0 to 2 must be taken, so that no socket or
// file we open later lands there and receives stray reads and writes.
// An ignored signal stays ignored across exec: whatever starts the session's
// command must set SIGPIPE back to its default in the child.
bool prepare_process() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open, so this lands on `fd`. Deliberately
    // inheritable: these are the standard streams.
    if (::open("/dev/null", O_RDWR) != fd) {
      log::write_stderr("zelvo-shim: can't open /dev/null for a closed standard stream\n");
      return false;
    }
  }
  return true;
}

// Logs the failure (if the filter lets it through) and always tells the
// caller on standard error; returns the exit status.
int fail(const Error& error) {
  std::string chain = error.to_string();
  log::error(log::kMain, "shim failed: " + chain);
  log::write_stderr("zelvo-shim: " + chain + "\n");
  return 1;
}

}  // namespace

int answer_probe(std::span<const std::string> args) {
  if (args.size() < 2) return 1;
  auto format = parse_int<uint32_t>(args[1]);
  return format && handoff::reads_format(*format) ? 0 : 1;
}

std::vector<int32_t> handed_over_fds(std::span<const std::string> args) {
  std::vector<int32_t> fds;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const auto& options = option::kHandedOverFds;
    if (std::ranges::find(options, args[i]) == options.end()) continue;
    if (auto fd = parse_int<int32_t>(args[i + 1])) fds.push_back(*fd);
  }
  return fds;
}

int shim_main(int argc, char** argv) {
  if (!prepare_process()) return 1;

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!valid_utf8(arg)) {
      log::write_stderr(
          fmt::format("zelvo-shim: argument {} is not valid UTF-8: {}\n", i, log::quote(arg)));
      return 1;
    }
    if (i > 0) args.emplace_back(arg);
  }

  if (!args.empty() && args[0] == option::kAcceptsHandoff) return answer_probe(args);

  // Before anything else opens a descriptor: what we inherited (apart from
  // a predecessor's terminal, socket and state file) must not leak into the
  // session's command or a successor.
  paths::close_inherited_fds_except(handed_over_fds(args));

  const char* filter = std::getenv("ZELVO_LOG");
  log::install(filter ? std::optional<std::string_view>(filter) : std::nullopt);

  auto config = ShimConfig::from_args(args);
  if (!config) return fail(config.error());

  Status done = run(std::move(*config));
  // The session's threads are never joined: end the process here rather than
  // run static destructors underneath them.
  ::_exit(done ? 0 : fail(done.error()));
}

}  // namespace zelvo
