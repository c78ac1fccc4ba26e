// Attaching and detaching clients: where each attach mode's replay starts,
// what it replays (ring pieces, stored hook sequences, the header of a
// command block cut off by the ring, a repaint of a full-screen program), the
// client's slot and queue, and the redraw nudge.
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <iterator>

#include "shim/session.h"

namespace zelvo::session {

namespace {

constexpr auto kNudgeHold = std::chrono::milliseconds(50);
constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";

// Where a replay of history starts and what comes before it.
struct ReplayStart {
  uint64_t from = 0;
  // The stored hook sequences and the block-header prefix are wanted, and so
  // is a repaint: the client asked for the history as a whole.
  bool whole_history = false;
  std::optional<StreamBytes> header_prefix;
};

// The history of a scrollback attach: from the oldest boundary. When the ring
// begins inside a command's output whose header (prompt and command line)
// has already left it, the replay starts at the ring's first line and the
// saved header is shown again in front of it.
ReplayStart scrollback_start(const Inner& inner) {
  const ring::Ring& ring = inner.ring;
  ReplayStart r;
  r.whole_history = true;
  r.from = ring.boundaries().empty() ? ring.start() : ring.boundaries().front();
  // Only output in front of every retained boundary can belong to a block
  // whose header is gone.
  if (r.from <= ring.start()) return r;

  // Headers are in offset order: the newest one whose command line left the
  // ring is the block the ring may begin in.
  auto h = std::find_if(inner.headers.rbegin(), inner.headers.rend(),
                        [&](const BlockHeader& b) { return b.end < ring.start(); });
  if (h == inner.headers.rend()) return r;
  // The ring begins inside the next block's own header: nothing to show.
  if (h != inner.headers.rbegin() && std::prev(h)->start < ring.start()) return r;

  r.from = ring.next_line_start(ring.start(), r.from);
  Bytes bytes = ring::time_mark_prefix(h->at_ms);
  bytes.insert(bytes.end(), h->bytes.begin(), h->bytes.end());
  r.header_prefix.emplace(h->end, std::move(bytes));
  return r;
}

// The repaint made of the screen's formatted state; nothing without one
// (the screen was not on its alternate screen, or went first: the session
// is ending).
std::optional<Bytes> repaint_of(std::optional<Bytes> state) {
  if (!state) return std::nullopt;
  Bytes repaint(kEnterAlternateScreen.begin(), kEnterAlternateScreen.end());
  repaint.insert(repaint.end(), state->begin(), state->end());
  return repaint;
}

}  // namespace

// The screen draws itself as of the live offset on its own thread, once it
// has modelled the output before it; waiting for that without the session
// lock holds up no one else.
Attachment Session::attach(ClientDesc desc, AttachMode mode, std::optional<Size> size) {
  std::optional<sync::Receiver<Bytes>> repaint;
  Attachment a = register_client(std::move(desc), std::move(mode), size, repaint);
  if (repaint) a.repaint = repaint_of(repaint->receive_blocking());
  return a;
}

// g++ 12 pairs the frame's inlined aligned_alloc with Asio's own operator
// delete for this frame and warns, though Asio frees it with the matching
// call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Attachment> Session::attach_async(std::shared_ptr<Session> self, ClientDesc desc,
                                                  AttachMode mode, std::optional<Size> size) {
  std::optional<sync::Receiver<Bytes>> repaint;
  Attachment a = self->register_client(std::move(desc), std::move(mode), size, repaint);
  if (repaint) {
    std::optional<Bytes> state = co_await repaint->receive();
    a.repaint = repaint_of(std::move(state));
  }
  co_return a;
}
#pragma GCC diagnostic pop

Attachment Session::register_client(ClientDesc desc, AttachMode mode, std::optional<Size> size,
                                    std::optional<sync::Receiver<Bytes>>& repaint) {
  Attachment a;
  Locked locked(*this);
  Inner& inner = *locked;
  const ring::Ring& ring = inner.ring;
  a.live_from = ring.end();

  ReplayStart start;
  if (mode.get<AttachMode::Scrollback>()) {
    start = scrollback_start(inner);
  } else if (const auto* from = mode.get<AttachMode::From>()) {
    // An offset the ring no longer (or never) held gets the whole history.
    bool inside = ring.start() <= from->offset && from->offset <= ring.end();
    start = inside ? ReplayStart{from->offset, false, std::nullopt} : scrollback_start(inner);
  } else if (mode.get<AttachMode::Live>()) {
    start.from = ring.end();
  } else {
    start.from = ring.start();
  }

  if (mode.get<AttachMode::Raw>()) {
    // The retained bytes as they are: no time marks, no shortening.
    a.pieces.push_back(*ring.share(ring.start(), ring.end()));
    if (inner.spill) {
      a.spill = inner.spill;
      a.spill_until = ring.start();
      auto spilled = inner.spill->pieces(ring.start());
      if (!spilled.empty()) start.from = spilled.front().offset();
    }
  } else {
    a.pieces = ring.with_times(
        ring.replay_pieces(start.from, ring::kReplayHeadLen, ring::kReplayTailLines));
  }
  a.from = start.from;

  if (start.whole_history) {
    for (const StoredHook& h : inner.hooks) {
      if (h.offset < a.from) a.pre.emplace_back(h.offset, h.bytes);
    }
    if (start.header_prefix) a.pre.push_back(std::move(*start.header_prefix));
  }

  auto [tx, rx] = sync::make_queue<ClientItem>(kClientQueueLen);
  a.rx = std::move(rx);
  a.lagged_at = std::make_shared<std::atomic<uint64_t>>(kNoLag);
  a.client_id = inner.next_client_id++;
  const bool read_only = desc.read_only;
  inner.clients.emplace(a.client_id, Slot{std::move(desc), std::move(tx), a.lagged_at, size});

  if (smallest_policy(inner)) {
    apply_smallest(locked);
  } else if (size && !read_only) {
    apply_size(locked, *size);
  }

  if (const auto* exited = inner.info.state.get<SessionState::Exited>()) {
    a.exit.emplace(exited->code, exited->signal);
  }

  // Asked after the size step and under the same hold as `live_from`: the
  // screen takes the request in line with the output and the resize, so
  // it draws itself at the client's size exactly as of the live offset.
  if (start.whole_history && inner.info.alt_screen && running(inner)) {
    repaint = inner.screen.alternate_state_later();
  }

  publish(locked);
  a.info = snapshot(inner);

  a.nudge = mode.get<AttachMode::Scrollback>() && inner.info.alt_screen && running(inner) &&
            !read_only;
  return a;
}

void Session::detach(uint64_t client_id) {
  Locked inner(*this);
  // Dropping the slot closes the client's queue after what it holds.
  if (inner->clients.erase(client_id) == 0) return;
  if (smallest_policy(*inner)) apply_smallest(inner);
  publish(inner);
}

asio::awaitable<void> Session::nudge_repaint(std::shared_ptr<Session> self) {
  Size size;
  {
    sync::MutexLock lock(self->mutex_);
    size = self->inner_.info.size;
  }
  if (size.rows < 2) co_return;
  pty::set_window_size(self->master_fd(), Size{size.cols, static_cast<uint16_t>(size.rows - 1)});

  // A cancelled wait still restores the size.
  asio::error_code ignored;
  asio::steady_timer timer(co_await asio::this_coro::executor, kNudgeHold);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  // The size recorded now, not the one read before: a resize applied during
  // the wait must not be undone. Set under the lock so that it cannot
  // overtake a resize being applied.
  sync::MutexLock lock(self->mutex_);
  pty::set_window_size(self->master_fd(), self->inner_.info.size);
}

}  // namespace zelvo::session
