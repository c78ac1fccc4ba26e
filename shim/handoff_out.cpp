#include "shim/handoff_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "proto/paths.h"
#include "shim/log.h"

namespace zelvo::handoff {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReaderStopLimit = 2s;
constexpr auto kInputDrainLimit = 2s;
constexpr auto kInputDrainStep = 5ms;

// Waits for queued client input to reach the terminal. New input cannot be
// queued meanwhile: it waits for the session lock the caller holds. Nothing
// is waited for when nothing is pending.
bool drain_input(const session::Session& session) {
  const auto deadline = Clock::now() + kInputDrainLimit;
  while (session.pending_input() != 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kInputDrainStep);
  }
  return true;
}

// Writes the state into a fresh file that exists on disk only for the
// write: afterwards the returned descriptor, whose offset stands at the end
// of the data, is all that holds it.
Result<Fd> write_state_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // A file left by an earlier attempt must not be reused; what cannot be
  // removed makes the exclusive creation fail.
  ::unlink(path.c_str());
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return Error::last_os().context("create " + path.string());
  Status written = write_all(file.get(), bytes);
  ::unlink(path.c_str());
  if (!written) return std::move(written).error().context("write the session's state");
  return file;
}

// Everything up to the exec, with the reader parked; the lock is released
// when this returns.
Error freeze_and_exec(session::Session& session, const HandoffCtx& ctx, const std::string& exe) {
  auto inner = session.lock();
  if (!drain_input(session)) return Error("input for the session is still being written");
  Fd state;
  {
    auto bytes = encode(export_state(*inner));
    if (!bytes) return std::move(bytes).error().context("encode the session's state");
    auto file = write_state_file(state_file_path(ctx.runtime_dir, ctx.id), *bytes);
    if (!file) return std::move(file).error();
    state = std::move(*file);
  }
  return exec(ctx, session, exe, std::move(state));
}

}  // namespace

std::filesystem::path state_file_path(const std::filesystem::path& runtime_dir,
                                      std::string_view id) {
  return paths::shims_dir(runtime_dir) / (std::string(id) + ".handoff");
}

std::vector<std::string> successor_argv(const std::string& exe, const HandoffCtx& ctx,
                                        uint32_t pid, uint32_t generation, int pty_fd,
                                        int state_fd) {
  // Unsigned arithmetic: the largest generation wraps to 0.
  const uint32_t next_generation = generation + 1;
  return {exe,
          "--id", ctx.id,
          "--runtime-dir", ctx.runtime_dir.native(),
          "--scrollback", std::to_string(ctx.scrollback),
          "--retention-secs", std::to_string(ctx.retention.count()),
          "--pid", std::to_string(pid),
          "--generation", std::to_string(next_generation),
          "--pty-fd", std::to_string(pty_fd),
          "--listen-fd", std::to_string(ctx.listen_fd),
          "--adopt-state", std::to_string(state_fd)};
}

HandoffState export_state(session::Inner& inner) {
  HandoffState state;
  state.format = HANDOFF_FORMAT;
  state.info = inner.info;
  state.ring = inner.ring.export_state();
  state.hooks = inner.hooks;
  if (inner.pending_header) state.pending_header.emplace(inner.pending_header_at, *inner.pending_header);
  state.headers.assign(inner.headers.begin(), inner.headers.end());
  state.screen = ScreenState{inner.screen.rows(), inner.screen.cols(),
                             inner.screen.alternate_screen(), inner.screen.state_formatted()};
  state.next_client_id = inner.next_client_id;
  if (inner.spill) state.spill = inner.spill->export_state();
  return state;
}

Error exec(const HandoffCtx& ctx, const session::Session& session, const std::string& exe,
           Fd state) {
  const std::array<int, 3> kept = {session.master_fd(), ctx.listen_fd, state.get()};
  for (int fd : kept) set_close_on_exec(fd, false);
  log::info(log::kHandoff, "handing the session over to a new shim program",
            {log::plain("id", ctx.id), log::plain("exe", exe)});

  std::vector<std::string> args = successor_argv(exe, ctx, session.pid(), session.generation(),
                                                 session.master_fd(), state.get());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ::execvp(exe.c_str(), argv.data());
  const int err = errno;

  for (int fd : kept) set_close_on_exec(fd, true);
  Error failed = Error::os(err).context("start " + exe);
  state.reset();
  return failed;
}

Error hand_off(std::shared_ptr<session::Session> session, std::shared_ptr<const HandoffCtx> ctx,
               std::string exe) {
  session::ReaderCtl& reader = session->reader_ctl();
  // The reader must be parked before the lock is taken, so that the ring,
  // screen, scanner and hooks agree with one another while they are copied.
  if (!reader.pause(kReaderStopLimit)) {
    reader.resume();
    return Error("the session's output reader didn't stop");
  }
  Error failed = freeze_and_exec(*session, *ctx, exe);
  reader.resume();
  return failed;
}

}  // namespace zelvo::handoff
