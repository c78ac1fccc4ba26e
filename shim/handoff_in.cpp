#include "proto/clock.h"
#include "shim/handoff_in.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "shim/fd.h"
#include "shim/log.h"
#include "shim/screen.h"

namespace zelvo::handoff {

namespace {

// Puts the redrawn contents on the alternate screen when that was active.
constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
// The size of a fallback session whose terminal does not tell its own.
constexpr Size kFallbackSize{80, 24};

// The state file's bytes from its first byte; the predecessor left the
// offset at the end of what it wrote. A regular file is mapped, so that the
// bytes are copied once, by the decoder, and not first into a buffer; what
// cannot be mapped is read. The descriptor is closed when this returns;
// the mapping outlives it.
class StateBytes {
 public:
  // Errors are the system's, without a context.
  static Result<StateBytes> load(Fd state);
  StateBytes(StateBytes&& other) noexcept
      : read_(std::move(other.read_)), map_(std::exchange(other.map_, nullptr)),
        map_len_(other.map_len_) {}
  StateBytes& operator=(StateBytes&&) = delete;
  ~StateBytes() {
    if (map_) ::munmap(map_, map_len_);
  }

  std::span<const uint8_t> bytes() const {
    if (map_) return {static_cast<const uint8_t*>(map_), map_len_};
    return read_;
  }

 private:
  StateBytes() = default;

  Bytes read_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
};

Result<StateBytes> StateBytes::load(Fd state) {
  if (::lseek(state.get(), 0, SEEK_SET) < 0) return Error::last_os();
  StateBytes out;
  struct stat st {};
  const bool sized = ::fstat(state.get(), &st) == 0 && st.st_size > 0;
  if (sized && S_ISREG(st.st_mode)) {
    const auto len = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, state.get(), 0);
    if (map != MAP_FAILED) {
      out.map_ = map;
      out.map_len_ = len;
      return out;
    }
  }
  // One byte more than the file holds, so the read that finds the end does
  // not make the buffer grow.
  Bytes& buf = out.read_;
  buf.resize(sized ? static_cast<size_t>(st.st_size) + 1 : size_t{65536});
  size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(state.get(), buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os();
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  buf.resize(len);
  return out;
}

Result<HandoffState> read_and_decode(Fd state) {
  auto loaded = StateBytes::load(std::move(state));
  if (!loaded) return std::move(loaded).error();
  auto decoded = decode(loaded->bytes());
  // Output that ends so far out cannot come from a real predecessor. Its
  // ring would start again at 0 while the spill, the headers and the
  // pending header kept their offsets, and offsets would go backwards: the
  // state is refused as a whole.
  if (decoded && !ring::importable(decoded->ring)) {
    return Error("the state's output ends beyond 2^63 bytes", Error::Kind::InvalidData);
  }
  return decoded;
}

Size terminal_size(int master) {
  winsize ws{};
  if (::ioctl(master, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) {
    return kFallbackSize;
  }
  return Size{ws.ws_col, ws.ws_row};
}

// What is left of a session whose state could not be read: its id, the
// running command and the terminal's current size.
session::Inner fallback(std::string_view id, uint64_t scrollback, const AdoptArgs& args,
                        int master) {
  Size size = terminal_size(master);
  uint64_t now = now_ms();
  SessionInfo info;
  info.id = std::string(id);
  info.pid = args.pid;
  info.state = SessionState::Running{};
  info.created_ms = info.last_output_ms = info.last_input_ms = now;
  info.size = size;
  return session::Inner(ring::Ring(scrollback), Screen(size.rows, size.cols), std::move(info));
}

// Feeds the newest output to the new scanner so that output arriving after
// the hand-over is read in its context (an escape sequence or hook capture
// still open). What the scanner reports again was applied before.
void rescan(session::Inner& inner) {
  uint64_t from = rescan_start(inner.ring);
  uint64_t to = inner.ring.end();
  if (from >= to) return;
  // Fed where the bytes lie, run by run, not copied.
  inner.ring.share(from, to)->for_each_run(
      [&](uint64_t at, std::span<const uint8_t> run) { (void)inner.scanner.feed(at, run); });
}

}  // namespace

Status refuse_missing_fds(const AdoptArgs& args) {
  const std::pair<int32_t, std::string_view> fds[] = {{args.listen_fd, option::kListenFd},
                                                      {args.pty_fd, option::kPtyFd},
                                                      {args.state_fd, option::kAdoptState}};
  for (const auto& [fd, option] : fds) {
    if (fd < 0) return Error(std::string(option) + " names no descriptor");
  }
  return ok_status();
}

uint64_t rescan_start(const ring::Ring& ring) {
  uint64_t end = ring.end();
  uint64_t window = end > kRescanLimit ? end - kRescanLimit : 0;
  uint64_t clean = ring.boundaries().empty() ? ring.start() : ring.boundaries().back();
  return std::max(window, clean);
}

session::Inner import_state(HandoffState state, uint64_t scrollback) {
  ring::Ring ring = ring::Ring::import_state(std::move(state.ring), scrollback);
  // The grid the contents were drawn for. The record keeps the terminal's
  // own size, larger when the terminal is larger than the model keeps:
  // nothing is drawn outside the grid either way, and a resize sets both.
  Screen screen(state.screen.rows, state.screen.cols);
  if (state.screen.alt_screen) {
    screen.feed(std::span(reinterpret_cast<const uint8_t*>(kAltScreenOn.data()),
                          kAltScreenOn.size()));
  }
  screen.feed(state.screen.contents);
  // No client is attached to this process.
  state.info.clients.clear();
  session::Inner inner(std::move(ring), std::move(screen), std::move(state.info));
  rescan(inner);

  // Only the shell's set-up is replayed to later clients; exact names only.
  for (auto& hook : state.hooks) {
    if (hook.name == "InitShell" || hook.name == "Bootstrapped") {
      inner.hooks.push_back(std::move(hook));
    }
  }
  inner.pending_header = std::move(state.pending_header);
  inner.headers.assign(std::make_move_iterator(state.headers.begin()),
                       std::make_move_iterator(state.headers.end()));
  inner.next_client_id = state.next_client_id;

  if (state.spill) {
    auto spill = spill::Spill::import_state(std::move(*state.spill));
    if (spill) {
      inner.spill = std::move(*spill);
    } else {
      log::warn(log::kHandoff, "couldn't carry on spilling to disk: " + spill.error().to_string());
    }
  }
  return inner;
}

Result<std::shared_ptr<session::Session>> adopt(std::string_view id, uint64_t scrollback,
                                                const AdoptArgs& args) {
  // The predecessor cleared the flag so that the terminal survived its exec;
  // from here on no child of ours may inherit it.
  Fd master(args.pty_fd);
  set_close_on_exec(master.get(), true);

  auto state = read_and_decode(Fd(args.state_fd));
  auto inner = [&] {
    if (state) return import_state(std::move(*state), scrollback);
    log::error(log::kHandoff,
               "couldn't read the handed-over state (" + state.error().to_string() +
                   "); keeping the session without its scrollback",
               {log::quoted("id", id)});
    return fallback(id, scrollback, args, master.get());
  }();

  auto session = session::Session::start(std::move(master), args.pid, std::move(inner),
                                         args.generation);
  if (!session) return std::move(session).error();
  log::info(log::kHandoff, "took over the session from the previous shim program",
            {log::quoted("id", id), log::num("pid", args.pid),
             log::num("generation", args.generation)});
  return session;
}

}  // namespace zelvo::handoff
