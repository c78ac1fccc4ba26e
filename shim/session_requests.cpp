// What clients and settings requests change in a running session: typed
// input, terminal sizes with the size policy, name and metadata, trimming the
// ring and turning the spill on or off.
//
// Size policy, chosen by the metadata key "size_policy": by default the
// latest writable client to attach with a size, resize or type decides;
// under "smallest" the terminal gets the smallest columns and, separately,
// the smallest rows over the writable clients that reported a size. Read-only
// clients never decide.
#include <algorithm>

#include "proto/clock.h"
#include "shim/session.h"

namespace zelvo::session {

bool Session::running(const Inner& inner) {
  return inner.info.state.get<SessionState::Running>() != nullptr;
}

bool Session::smallest_policy(const Inner& inner) {
  auto it = inner.info.meta.find("size_policy");
  return it != inner.info.meta.end() && it->second == "smallest";
}

bool Session::apply_size(const Locked& inner, Size size) {
  if (size.cols == 0 || size.rows == 0 || size == inner->info.size) return false;
  // The record and the screen keep the new size even if the terminal
  // refuses it.
  inner->info.size = size;
  inner->screen.set_size(size.rows, size.cols);
  pty::set_window_size(master_.get(), size);
  return true;
}

bool Session::apply_smallest(const Locked& inner) {
  std::optional<Size> least;
  for (const auto& [id, slot] : inner->clients) {
    if (slot.desc.read_only || !slot.size) continue;
    if (!least) {
      least = *slot.size;
    } else {
      least->cols = std::min(least->cols, slot.size->cols);
      least->rows = std::min(least->rows, slot.size->rows);
    }
  }
  // A client that reported a 0 dimension holds the size where it is.
  return least && apply_size(inner, *least);
}

const Slot* Session::typing_slot(const Inner& inner, uint64_t client_id) {
  auto it = inner.clients.find(client_id);
  if (it == inner.clients.end() || it->second.desc.read_only || !running(inner)) return nullptr;
  return &it->second;
}

void Session::input(uint64_t client_id, Bytes bytes) {
  {
    Locked inner(*this);
    const Slot* typing = typing_slot(*inner, client_id);
    if (!typing) return;
    const Slot& slot = *typing;
    if (slot.size && !smallest_policy(*inner) && apply_size(inner, *slot.size)) {
      publish(inner);
    }
    // Published with the next publication, never on its own.
    inner->info.last_input_ms = now_ms();
    // Raised before the lock is released: a hand-over that takes the lock
    // next must see these bytes as pending, or it could replace the process
    // before they are queued and lose them.
    pending_input_->fetch_add(1);
  }
  const size_t weight = bytes.size();
  if (input_tx_.try_send(std::move(bytes), weight) != sync::SendStatus::Ok) {
    // The writer has ended: the bytes are lost with nobody to write them.
    pending_input_->fetch_sub(1);
  }
}

bool Session::takes_input(uint64_t client_id) {
  Locked inner(*this);
  return typing_slot(*inner, client_id) != nullptr;
}

asio::awaitable<void> Session::input_room() {
  // Ends at once when the writer has ended: its queue is closed then.
  co_await input_tx_.wait_below(kInputBacklog);
}

void Session::client_resize(uint64_t client_id, Size size) {
  Locked inner(*this);
  auto it = inner->clients.find(client_id);
  if (it == inner->clients.end()) return;
  Slot& slot = it->second;
  slot.size = size;
  bool changed = smallest_policy(*inner) ? apply_smallest(inner)
                 : slot.desc.read_only   ? false
                                         : apply_size(inner, size);
  if (changed) publish(inner);
}

void Session::set_meta(MetaUpdate update) {
  Locked inner(*this);
  SessionInfo& info = inner->info;
  if (update.name) {
    std::optional<std::string>& name = *update.name;
    if (name && !name->empty()) {
      info.name = std::move(*name);
    } else {
      info.name.reset();
    }
  }
  for (auto& [key, value] : update.meta) {
    if (value.empty()) {
      info.meta.erase(key);
    } else {
      info.meta.insert_or_assign(key, std::move(value));
    }
  }
  // Switching to "smallest" applies it at once; switching away waits for
  // the next client to attach, resize or type.
  if (smallest_policy(*inner)) apply_smallest(inner);
  publish(inner);
}

void Session::trim(uint64_t keep) {
  Locked inner(*this);
  ring::Ring& ring = inner->ring;
  if (keep >= ring.size()) return;
  const uint64_t start = ring.start();
  if (inner->spill) {
    // Taken before the ring lets go of them; the spill continues exactly
    // where the ring's earlier evictions left off.
    StreamBytes dropped = *ring.share(start, ring.end() - keep);
    ring.trim(static_cast<size_t>(keep));
    inner->spill->append(dropped);
  } else {
    ring.trim(static_cast<size_t>(keep));
  }
  publish(inner);
}

Status Session::set_spill(std::optional<SpillConfig> config) {
  sync::MutexLock lock(mutex_);
  if (!config) {
    if (inner_.spill) {
      inner_.spill->destroy();
      inner_.spill.reset();
    }
    return ok_status();
  }
  // A spill that runs keeps its directory and limit.
  if (inner_.spill) return ok_status();
  auto spill = spill::Spill::create(*config, inner_.info.id);
  if (!spill) return std::move(spill).error();
  inner_.spill = std::move(*spill);
  return ok_status();
}

}  // namespace zelvo::session
