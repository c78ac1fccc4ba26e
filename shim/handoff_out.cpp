#include "shim/handoff_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "proto/paths.h"
#include "proto/text.h"
#include "shim/handoff_probe.h"
#include "shim/log.h"

namespace zelvo::handoff {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReaderStopLimit = 2s;
constexpr auto kInputDrainLimit = 2s;
constexpr auto kInputDrainStep = 5ms;
constexpr size_t kWriteStep = 256 << 10;

// One pause of the reader, withdrawn on every way out of the hand-over, an
// exception included; only a successful exec leaves it in force.
class ReaderPause {
 public:
  ReaderPause(session::ReaderCtl& reader, std::chrono::milliseconds limit)
      : reader_(reader), parked_(reader.pause(limit)) {}
  ~ReaderPause() { reader_.resume(); }
  ReaderPause(const ReaderPause&) = delete;
  ReaderPause& operator=(const ReaderPause&) = delete;

  bool parked() const { return parked_; }

 private:
  session::ReaderCtl& reader_;
  bool parked_;
};

// The master, the listening socket and the state file, inheritable while
// the object lives: close-on-exec again on every way out of the exec step.
class Inheritable {
 public:
  explicit Inheritable(std::array<int, 3> fds) : fds_(fds) {
    for (int fd : fds_) set_close_on_exec(fd, false);
  }
  ~Inheritable() {
    for (int fd : fds_) set_close_on_exec(fd, true);
  }
  Inheritable(const Inheritable&) = delete;
  Inheritable& operator=(const Inheritable&) = delete;

 private:
  std::array<int, 3> fds_;
};

// The spill frozen from before the export to the exec: the successor
// carries on from the exported index, so the writer here must delete no
// file it lists. A failed hand-over thaws it on every way out, and the
// session goes on spilling here.
class SpillFreeze {
 public:
  explicit SpillFreeze(std::shared_ptr<spill::Spill> spill) : spill_(std::move(spill)) {
    if (spill_) spill_->freeze();
  }
  ~SpillFreeze() {
    if (spill_) spill_->thaw();
  }
  SpillFreeze(const SpillFreeze&) = delete;
  SpillFreeze& operator=(const SpillFreeze&) = delete;

 private:
  std::shared_ptr<spill::Spill> spill_;
};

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

// Writes all of `parts` in order, in steps of at most kWriteStep bytes. One
// large write makes the file system take page-cache folios as large as the
// write, which can cost ten times the copy when memory is fragmented or
// lazily backed (16 MiB: 55 ms in one write, 4 ms in 256 KiB steps).
Status write_parts(int fd, std::span<const std::span<const uint8_t>> parts) {
  for (auto part : parts) {
    while (!part.empty()) {
      const auto step = part.first(std::min(part.size(), kWriteStep));
      if (Status written = write_all(fd, step); !written) return written;
      part = part.subspan(step.size());
    }
  }
  return ok_status();
}

// Writes the state into a fresh file that exists on disk only for the
// write: afterwards the returned descriptor, whose offset stands at the end
// of the data, is all that holds it.
Result<Fd> write_state_file(const std::filesystem::path& path, const EncodedState& state) {
  // A file left by an earlier attempt must not be reused; what cannot be
  // removed makes the exclusive creation fail.
  ::unlink(path.c_str());
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return Error::last_os().context("create " + path.string());
  const auto parts = state.parts();
  Status written = write_parts(file.get(), parts);
  ::unlink(path.c_str());
  if (!written) return std::move(written).error().context("write the session's state");
  return file;
}

// Everything up to the exec, with the reader parked; the lock is released
// when this returns or throws.
Error freeze_and_exec(session::Session& session, const HandoffCtx& ctx, const std::string& exe,
                      EncodeStep encode_step) {
  session::Session::Locked inner(session);
  if (!drain_input(session)) return Error("input for the session is still being written");
  SpillFreeze frozen(inner->spill);
  Fd state;
  {
    auto encoded = encode_step(inner);
    if (!encoded) return std::move(encoded).error().context("encode the session's state");
    auto file = write_state_file(state_file_path(ctx.runtime_dir, ctx.id), *encoded);
    if (!file) return std::move(file).error();
    state = std::move(*file);
  }
  return exec(ctx, session, exe, std::move(state));
}

// A copy of the session's state, all but the ring's bytes.
HandoffState export_all_but_ring_bytes(const session::Session::Locked& locked) {
  session::Inner& inner = *locked;
  HandoffState state;
  state.format = kHandoffFormat;
  state.info = inner.info;
  state.ring = inner.ring.export_marks();
  state.hooks = inner.hooks;
  state.pending_header = inner.pending_header;
  state.headers.assign(inner.headers.begin(), inner.headers.end());
  // The size the contents are drawn for, which is the grid the model keeps:
  // a terminal larger than that is drawn in its top left corner.
  const auto [rows, cols] = inner.screen.drawn_size();
  state.screen = ScreenState{rows, cols, inner.screen.alternate_screen(),
                             inner.screen.state_formatted()};
  state.next_client_id = inner.next_client_id;
  if (inner.spill) state.spill = inner.spill->export_state();
  return state;
}

}  // namespace

std::vector<std::span<const uint8_t>> EncodedState::parts() const {
  const std::span<const uint8_t> all(encoded);
  std::vector<std::span<const uint8_t>> out{all.first(count_at), std::span<const uint8_t>(count)};
  for (const StreamBytes::Run& run : ring.runs()) out.push_back(run.bytes);
  out.push_back(all.subspan(count_at + 1));
  return out;
}

Result<EncodedState> encode_state(const session::Session::Locked& locked) {
  session::Inner& inner = *locked;
  HandoffState state = export_all_but_ring_bytes(locked);
  // Where the ring's bytes are encoded: their count, with no bytes the
  // single byte 0. The state holds the format `encode` writes, so the
  // offset is that of its encoding.
  const std::optional<size_t> count_at = field_offset(state, state.ring.data);
  auto encoded = encode(std::move(state));
  if (!encoded) return std::move(encoded).error();
  EncodedState out;
  out.count_at = count_at.value();
  out.encoded = std::move(*encoded);
  out.count = *to_bytes(uint64_t{inner.ring.size()});
  out.ring = *inner.ring.share(inner.ring.start(), inner.ring.end());
  return out;
}

std::filesystem::path state_file_path(const std::filesystem::path& runtime_dir,
                                      std::string_view id) {
  return paths::shims_dir(runtime_dir) / (std::string(id) + ".handoff");
}

std::vector<std::string> successor_argv(const std::string& exe, const HandoffCtx& ctx,
                                        uint32_t pid, uint32_t generation, int pty_fd,
                                        int state_fd) {
  ShimConfig successor;
  successor.id = ctx.id;
  successor.runtime_dir = ctx.runtime_dir;
  successor.scrollback = ctx.scrollback;
  successor.retention = ctx.retention;
  // Unsigned arithmetic: the largest generation wraps to 0.
  successor.adopt_args = AdoptArgs{pid, generation + 1, pty_fd, ctx.listen_fd, state_fd};
  std::vector<std::string> argv = successor.to_args();
  argv.insert(argv.begin(), exe);
  return argv;
}

Error exec(const HandoffCtx& ctx, const session::Session& session, const std::string& exe,
           Fd state) {
  std::vector<std::string> args = successor_argv(exe, ctx, session.pid(), session.generation(),
                                                 session.master_fd(), state.get());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int err = 0;
  {
    Inheritable kept({session.master_fd(), ctx.listen_fd, state.get()});
    log::info(log::kHandoff, "handing the session over to a new shim program",
              {log::plain("id", ctx.id), log::plain("exe", exe)});
    ::execvp(exe.c_str(), argv.data());
    err = errno;
  }
  state.reset();
  return Error::os(err).context("start " + exe);
}

Error hand_off(std::shared_ptr<session::Session> session, std::shared_ptr<const HandoffCtx> ctx,
               std::string exe, EncodeStep encode_step) {
  // A path the system would cut at a NUL byte would exec another program.
  if (Status usable = check_c_string(exe, kErrNulInPath); !usable) {
    return std::move(usable).error().context("start " + exe);
  }
  // The reader must be parked before the lock is taken, so that the ring,
  // screen, scanner and hooks agree with one another while they are copied.
  ReaderPause paused(session->reader_ctl(), kReaderStopLimit);
  if (!paused.parked()) return Error("the session's output reader didn't stop");
  return freeze_and_exec(*session, *ctx, exe, encode_step);
}

}  // namespace zelvo::handoff
