// Interim versions of the session operations for clients and settings,
// built on the session's lock alone. They cannot publish: they mark the
// record dirty, and the next refresh publishes it.
#include "shim/session_calls.h"

#include <unistd.h>

#include "shim/pty.h"

namespace zelvo::server::calls {

namespace {

// Sets the record's size, the shadow screen and the terminal's window size together. A 0 dimension
// or the current size changes nothing and returns false, so callers mark the record dirty only on
// a real change; for example, 80x24 to 80x24 returns false.
bool apply_size(session::Session& session, session::Inner& inner, Size size) {
  if (size.cols == 0 || size.rows == 0 || size == inner.info.size) return false;
  inner.info.size = size;
  inner.screen.set_size(size.rows, size.cols);
  pty::set_window_size(session.master_fd(), size);
  return true;
}

}  // namespace

// Everything runs under one hold of the session's lock, so the replay ends at `ring.end()`,
// exactly where the new client's queue begins. Publication is left to the next refresh through
// `dirty`.
session::Attachment attach(session::Session& session, ClientDesc desc, AttachMode mode,
                           std::optional<Size> size) {
  auto inner = session.lock();
  const buffer::Ring& ring = inner->ring;
  session::Attachment a;
  a.live_from = ring.end();
  if (mode.get<AttachMode::Live>()) {
    a.from = ring.end();
  } else if (mode.get<AttachMode::Raw>()) {
    a.from = ring.start();
    a.pieces.push_back({ring.start(), *ring.slice(ring.start(), ring.end())});
    if (inner->spill) {
      a.spill = inner->spill;
      a.spill_until = ring.start();
      auto listed = inner->spill->pieces(ring.start());
      // With a spill, the replay starts at the oldest spilled piece, and the spilled pieces cover
      // from there up to `spill_until`, the ring start.
      if (!listed.empty()) a.from = listed.front().offset();
    }
  } else {
    auto* from = mode.get<AttachMode::From>();
    // An offset outside the ring falls back to the oldest boundary, or to the ring start when
    // there is none. For example, with a ring of 1000..5000, `From` 800 starts at the oldest
    // boundary.
    if (from && from->offset >= ring.start() && from->offset <= ring.end()) {
      a.from = from->offset;
    } else {
      a.from = ring.boundaries().empty() ? ring.start() : ring.boundaries().front();
    }
    a.pieces = ring.with_times(
        ring.replay_pieces(a.from, buffer::REPLAY_HEAD_LEN, buffer::REPLAY_TAIL_LINES));
  }
  auto [tx, rx] = sync::make_queue<ShimMsg>(session::kClientQueueLen);
  a.rx = std::move(rx);
  a.lagged_at = std::make_shared<std::atomic<uint64_t>>(session::kNoLag);
  a.client_id = inner->next_client_id++;
  // Only a writable client's size is applied; a read-only client's size is just recorded in its
  // slot.
  const bool writable = !desc.read_only;
  inner->clients.emplace(a.client_id, session::Slot{std::move(desc), std::move(tx), a.lagged_at, size});
  if (size && writable) apply_size(session, *inner, *size);
  if (auto* exited = inner->info.state.get<SessionState::Exited>()) {
    a.exit.emplace(exited->code, exited->signal);
  }
  // Always marked, since the client list has changed.
  inner->dirty = true;
  a.info = session::snapshot(*inner);
  return a;
}

void detach(session::Session& session, uint64_t client_id) {
  auto inner = session.lock();
  // An unknown id leaves the record unmarked.
  if (inner->clients.erase(client_id) > 0) inner->dirty = true;
}

void input(session::Session& session, uint64_t client_id, Bytes bytes) {
  {
    auto inner = session.lock();
    auto slot = inner->clients.find(client_id);
    if (slot == inner->clients.end() || slot->second.desc.read_only) return;
    if (!inner->info.state.get<SessionState::Running>()) return;
    // The client's recorded size is applied before its bytes, so they reach the terminal at that
    // client's size.
    if (slot->second.size && apply_size(session, *inner, *slot->second.size)) inner->dirty = true;
    inner->info.last_input_ms = now_ms();
  }
  // Writes straight to the master after the lock is released, looping over partial writes; a zero
  // or failed write ends the loop, and the remaining bytes go unwritten.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(session.master_fd(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void client_resize(session::Session& session, uint64_t client_id, uint16_t cols, uint16_t rows) {
  auto inner = session.lock();
  auto slot = inner->clients.find(client_id);
  if (slot == inner->clients.end()) return;
  // Recorded for any client, read-only ones included.
  slot->second.size = Size{cols, rows};
  if (!slot->second.desc.read_only && apply_size(session, *inner, Size{cols, rows})) {
    inner->dirty = true;
  }
}

void set_meta(session::Session& session, MetaUpdate update) {
  auto inner = session.lock();
  if (update.name) {
    // An absent outer optional leaves the name as is; a null inner value or an empty string clears
    // it.
    if (*update.name && !(*update.name)->empty()) {
      inner->info.name = **update.name;
    } else {
      inner->info.name.reset();
    }
  }
  for (auto& [key, value] : update.meta) {
    if (value.empty()) {
      inner->info.meta.erase(key);
    } else {
      inner->info.meta[key] = value;
    }
  }
  inner->dirty = true;
}

void trim(session::Session& session, uint64_t keep) {
  auto inner = session.lock();
  if (inner->ring.trim(keep)) inner->dirty = true;
}

Status set_spill(session::Session& session, std::optional<SpillConfig> config) {
  auto inner = session.lock();
  if (!config) {
    // Turning spilling off moves the spill out first, so `inner->spill` is empty afterwards.
    if (auto spill = std::move(inner->spill)) spill->destroy();
    return ok_status();
  }
  // Already on: the new configuration is ignored.
  if (inner->spill) return ok_status();
  auto spill = spill::Spill::create(*config, inner->info.id);
  if (!spill) return std::move(spill).error();
  inner->spill = std::move(*spill);
  return ok_status();
}

// Does nothing; no redraw happens here.
asio::awaitable<void> nudge_repaint(std::shared_ptr<session::Session>) { co_return; }

}  // namespace zelvo::server::calls
