// Output handling: every chunk the reader takes from the terminal goes into
// the ring (and what the ring evicts into the spill), the shadow screen and
// the scanner, whose findings become boundaries, time marks, stored hook
// sequences, block headers and record changes; then the chunk is offered to
// every client and the record published or marked dirty.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "proto/clock.h"
#include "shim/session.h"

namespace zelvo::session {

namespace {

constexpr auto kOutputPublishEvery = std::chrono::seconds(1);
constexpr uint8_t kEsc = 0x1B;

// The hook's escape sequence as the ring holds it, or nothing when its start
// has left the ring. A sequence cut after the ESC of its ESC-backslash
// terminator gets the backslash back, so it is stored whole.
std::optional<Bytes> copy_hook(const ring::Ring& ring, const scan::ShellHook& hook) {
  auto copy = ring.slice(hook.start, std::min(hook.end, ring.end()));
  if (copy && !copy->empty() && copy->back() == kEsc) copy->push_back('\\');
  return copy;
}

void time_mark(Inner& inner, const scan::ShellHook& hook) {
  // The ring ignores a mark below its start or not above its newest mark.
  inner.ring.add_time_mark(hook.start, now_ms());
}

}  // namespace

void Session::apply_hook(const Locked& locked, const scan::ShellHook& hook) {
  Inner& inner = *locked;
  if (hook.name == "Precmd") {
    time_mark(inner, hook);
    inner.ring.add_boundary(hook.start);
    if (auto copy = copy_hook(inner.ring, hook)) {
      inner.pending_header.emplace(hook.start, std::move(*copy));
    }
  } else if (hook.name == "Preexec") {
    time_mark(inner, hook);
    auto copy = copy_hook(inner.ring, hook);
    if (!copy || !inner.pending_header) return;
    BlockHeader header;
    header.start = inner.pending_header->offset();
    header.end = hook.start;
    header.at_ms = now_ms();
    header.bytes = inner.pending_header->copy();
    header.bytes.insert(header.bytes.end(), copy->begin(), copy->end());
    inner.pending_header.reset();
    inner.headers.push_back(std::move(header));
    if (inner.headers.size() > kMaxHeaders) inner.headers.pop_front();
  } else if (hook.name == "CommandFinished") {
    time_mark(inner, hook);
  } else if (hook.name == "InitShell") {
    auto copy = copy_hook(inner.ring, hook);
    if (!copy) return;
    // A new shell starts over: what an older one stored no longer applies.
    inner.hooks.clear();
    inner.hooks.push_back({hook.name, hook.start, std::move(*copy)});
  } else if (hook.name == "Bootstrapped") {
    auto copy = copy_hook(inner.ring, hook);
    if (!copy) return;
    std::erase_if(inner.hooks, [](const StoredHook& h) { return h.name == "Bootstrapped"; });
    inner.hooks.push_back({hook.name, hook.start, std::move(*copy)});
  }
}

void Session::on_output(std::span<const uint8_t> chunk) {
  // The screen lets output run only so far ahead of it; the reader waits
  // for it here, with the session lock free for everyone else.
  ScreenWorker::Room screen_room;
  {
    Locked locked(*this);
    Inner& inner = *locked;
    const uint64_t offset = inner.ring.end();

    if (inner.spill) {
      if (auto evicted = inner.ring.push_taking(chunk)) inner.spill->append(*evicted);
    } else {
      inner.ring.push(chunk);
    }
    // The chunk where the ring now holds it, for the screen and every client;
    // a chunk longer than the ring (never more than the reader's buffer) is
    // copied.
    std::optional<StreamBytes> shared = inner.ring.share(offset, inner.ring.end());
    if (shared) {
      inner.screen.feed(*shared);
    } else {
      inner.screen.feed(chunk);
    }
    scan::ScanEvents events = inner.scanner.feed(offset, chunk);

    // Scanner boundaries first: a "Precmd" boundary below one of them is then
    // ignored by the ring, which only takes increasing offsets.
    for (uint64_t b : events.boundaries) inner.ring.add_boundary(b);
    for (const auto& hook : events.hooks) apply_hook(locked, hook);

    bool changed = false;
    if (events.title) {
      changed |= *events.title != inner.info.title;
      inner.info.title = std::move(*events.title);
    }
    if (events.cwd) {
      changed |= *events.cwd != inner.info.cwd;
      inner.info.cwd = std::move(*events.cwd);
    }
    if (events.alt_screen) {
      changed |= *events.alt_screen != inner.info.alt_screen;
      inner.info.alt_screen = *events.alt_screen;
    }
    inner.info.last_output_ms = now_ms();

    // Non-blocking offers only: a client that cannot keep up loses its slot,
    // never stalls the reader. Its connection reports the lost-data offset.
    bool dropped = false;
    if (!inner.clients.empty()) {
      const LiveOutput live = std::make_shared<const StreamBytes>(
          shared ? std::move(*shared) : StreamBytes(offset, Bytes(chunk.begin(), chunk.end())));
      for (auto it = inner.clients.begin(); it != inner.clients.end();) {
        Slot& slot = it->second;
        if (slot.tx.try_send(live) == sync::SendStatus::Ok) {
          ++it;
          continue;
        }
        slot.lagged_at->store(offset);
        it = inner.clients.erase(it);
        dropped = true;
      }
    }

    if (dropped || changed ||
        std::chrono::steady_clock::now() - inner.last_publish >= kOutputPublishEvery) {
      publish(locked);
    } else {
      inner.dirty = true;
    }
    screen_room = inner.screen.room();
  }
  screen_room.wait();
}

}  // namespace zelvo::session
