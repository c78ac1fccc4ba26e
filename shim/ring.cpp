#include "shim/ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "shim/mutex.h"
#include "term/check.h"

namespace zelvo::ring {

namespace {

constexpr std::string_view kTimeMarkIntro = "\x1b]1337;ZelvoTime=";
// Freed blocks a pool keeps for reuse.
constexpr size_t kSpareBlocks = 1;

}  // namespace

// ---- blocks ----------------------------------------------------------------

// Where a ring's blocks come from and go back to. A block is freed by
// whoever drops its last reference (the ring, or a replay writer on another
// thread), so the pool has a lock of its own; it is the innermost lock and
// guards only the spare list. Taking a spare under that lock also orders
// the ring's new writes after every read of the block's last holder.
class BlockPool {
 public:
  explicit BlockPool(size_t block_len) : len_(block_len) {}
  ~BlockPool() {
    for (uint8_t* p : spare_) unmap(p);
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block for the ring to write; its bytes are undefined.
  static std::shared_ptr<uint8_t> take(const std::shared_ptr<BlockPool>& pool) {
    uint8_t* p = nullptr;
    {
      sync::MutexLock lock(pool->mutex_);
      if (!pool->spare_.empty()) {
        p = pool->spare_.back();
        pool->spare_.pop_back();
      }
    }
    if (!p) p = pool->map();
    return std::shared_ptr<uint8_t>(p, [pool](uint8_t* block) { pool->give(block); });
  }

  // Unmaps the spares: memory the ring no longer holds goes back now.
  void drain() {
    std::vector<uint8_t*> spare;
    {
      sync::MutexLock lock(mutex_);
      spare.swap(spare_);
    }
    for (uint8_t* p : spare) unmap(p);
  }

 private:
  void give(uint8_t* p) {
    {
      sync::MutexLock lock(mutex_);
      if (spare_.size() < kSpareBlocks) {
        spare_.push_back(p);
        return;
      }
    }
    unmap(p);
  }

  // A mapping of its own rather than the heap: the allocator may keep freed
  // memory of this size in its heap, where it would count against us long
  // after the ring dropped it. The tiny blocks of tests come from the heap.
  uint8_t* map() const {
    if (len_ < kMappedFrom) return new uint8_t[len_];
    void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  void unmap(uint8_t* p) const {
    if (len_ < kMappedFrom) {
      delete[] p;
    } else {
      ::munmap(p, len_);
    }
  }

  static constexpr size_t kMappedFrom = 64 << 10;

  const size_t len_;
  sync::Mutex mutex_;
  std::vector<uint8_t*> spare_ GUARDED_BY(mutex_);
};

Bytes time_mark_prefix(uint64_t ms) {
  // The intro, up to 20 digits (any u64) and the BEL.
  char text[kTimeMarkIntro.size() + 21];
  kTimeMarkIntro.copy(text, kTimeMarkIntro.size());
  char* digits_end =
      std::to_chars(text + kTimeMarkIntro.size(), text + sizeof text - 1, ms).ptr;
  *digits_end++ = '\a';
  return Bytes(text, digits_end);
}

Ring::Ring(size_t capacity, size_t block_len)
    : block_len_(std::bit_ceil(std::max<size_t>(block_len, 1))),
      block_shift_(static_cast<unsigned>(std::countr_zero(block_len_))),
      capacity_(capacity),
      boundaries_{0} {
  pool_ = std::make_shared<BlockPool>(block_len_);
}

// ---- retained bytes --------------------------------------------------------

// A reference into block `block`, `len` bytes from `in_block` on, holds only
// bytes written there.
void Ring::check_written(size_t block, size_t in_block, size_t len) const {
  ZELVO_CHECK(block < blocks_.size() && in_block + len <= block_len_);
  ZELVO_CHECK(block + 1 < blocks_.size() || in_block + len <= fill_);
}

std::span<const uint8_t> Ring::run_from(uint64_t at, uint64_t to) const {
  ZELVO_CHECK(start_ <= at && at < to && to <= end());
  const uint64_t rel = at - base_;
  const size_t block = static_cast<size_t>(rel >> block_shift_);
  const size_t in_block = static_cast<size_t>(rel & (block_len_ - 1));
  const size_t n = static_cast<size_t>(std::min<uint64_t>(block_len_ - in_block, to - at));
  check_written(block, in_block, n);
  return {blocks_[block].get() + in_block, n};
}

std::span<const uint8_t> Ring::run_to(uint64_t from, uint64_t to) const {
  ZELVO_CHECK(start_ <= from && from < to && to <= end());
  const uint64_t rel = to - 1 - base_;
  const size_t block = static_cast<size_t>(rel >> block_shift_);
  const uint64_t block_start = base_ + (uint64_t{block} << block_shift_);
  const uint64_t lo = std::max(from, block_start);
  check_written(block, static_cast<size_t>(lo - block_start), static_cast<size_t>(to - lo));
  return {blocks_[block].get() + (lo - block_start), static_cast<size_t>(to - lo)};
}

std::optional<uint64_t> Ring::find_lf(uint64_t from, uint64_t to) const {
  for (uint64_t at = from; at < to;) {
    auto run = run_from(at, to);
    if (auto* p = static_cast<const uint8_t*>(std::memchr(run.data(), '\n', run.size())))
      return at + static_cast<uint64_t>(p - run.data());
    at += run.size();
  }
  return std::nullopt;
}

std::optional<uint64_t> Ring::rfind_lf(uint64_t from, uint64_t to) const {
  for (uint64_t at = to; at > from;) {
    auto run = run_to(from, at);
    at -= run.size();
    if (auto* p = static_cast<const uint8_t*>(memrchr(run.data(), '\n', run.size())))
      return at + static_cast<uint64_t>(p - run.data());
  }
  return std::nullopt;
}

std::optional<StreamBytes> Ring::share(uint64_t from, uint64_t to) const {
  if (from < start_ || from > to || to > end()) return std::nullopt;
  StreamBytes out(from);
  for (uint64_t at = from; at < to;) {
    auto run = run_from(at, to);
    out.append(blocks_[static_cast<size_t>((at - base_) >> block_shift_)], run);
    at += run.size();
  }
  return out;
}

std::optional<Bytes> Ring::slice(uint64_t from, uint64_t to) const {
  auto shared = share(from, to);
  if (!shared) return std::nullopt;
  return shared->copy();
}

// ---- output ----------------------------------------------------------------

void Ring::append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || fill_ == block_len_) {
      if (blocks_.empty()) base_ = end();
      // Block i starts at base_ + i * block_len_: the next one at the end.
      ZELVO_CHECK(base_ + (uint64_t{blocks_.size()} << block_shift_) == end());
      blocks_.push_back(BlockPool::take(pool_));
      fill_ = 0;
    }
    const size_t n = std::min(bytes.size(), block_len_ - fill_);
    std::memcpy(blocks_.back().get() + fill_, bytes.data(), n);
    fill_ += n;
    len_ += n;
    bytes = bytes.subspan(n);
  }
}

void Ring::restart_at(uint64_t offset) {
  ZELVO_CHECK(offset >= end());  // offsets only grow
  blocks_.clear();
  fill_ = 0;
  start_ = base_ = offset;
  len_ = 0;
}

// Only whole blocks go: no retained byte moves.
void Ring::drop_front(size_t count) {
  ZELVO_CHECK(count <= len_);
  start_ += count;
  len_ -= count;
  while (!blocks_.empty() && start_ - base_ >= block_len_) {
    blocks_.pop_front();
    base_ += block_len_;
  }
}

void Ring::drop_marks_below_start() {
  while (!boundaries_.empty() && boundaries_.front() < start_) boundaries_.pop_front();
  while (!times_.empty() && times_.front().offset < start_) times_.pop_front();
}

void Ring::push(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n >= capacity_) {
    // Everything retained and the input's excess leave; what stays is the
    // input's last `capacity_` bytes.
    restart_at(end() + (n - capacity_));
    append(bytes.last(capacity_));
  } else if (n > 0) {
    if (len_ + n > capacity_) drop_front(len_ + n - capacity_);
    append(bytes);
  }
  ZELVO_CHECK(len_ <= capacity_);
  drop_marks_below_start();
}

std::optional<StreamBytes> Ring::push_taking(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (len_ + n <= capacity_) {
    push(bytes);
    return std::nullopt;
  }
  const size_t leaving = len_ + n - capacity_;
  // Taken before the push lets go of their blocks.
  StreamBytes out = *share(start_, start_ + std::min(leaving, len_));
  if (leaving > len_) {
    auto passing = bytes.first(leaving - len_);
    out.append(StreamBytes(out.end(), Bytes(passing.begin(), passing.end())));
  }
  push(bytes);
  return out;
}

void Ring::add_boundary(uint64_t offset) {
  if (offset < start_ || offset > end()) return;
  if (!boundaries_.empty() && boundaries_.back() >= offset) return;
  boundaries_.push_back(offset);
  // Keep the oldest: it is where a scrollback replay starts.
  if (boundaries_.size() > kMaxMarks) boundaries_.erase(boundaries_.begin() + 1);
}

void Ring::add_time_mark(uint64_t offset, uint64_t ms) {
  if (offset < start_ || offset > end()) return;
  if (!times_.empty() && times_.back().offset >= offset) return;
  times_.push_back({offset, ms});
  if (times_.size() > kMaxMarks) times_.pop_front();
}

uint64_t Ring::next_line_start(uint64_t from, uint64_t limit) const {
  if (from < start_ || from >= limit) return from;
  uint64_t to = std::min(limit, end());
  if (from >= to) return from;
  auto lf = find_lf(from, to);
  return lf ? *lf + 1 : from;
}

bool Ring::trim(size_t keep) {
  if (keep >= len_) return false;
  if (keep == 0) {
    // The partly written block goes too; the next output starts a new one.
    restart_at(end());
  } else {
    drop_front(len_ - keep);
  }
  pool_->drain();
  drop_marks_below_start();
  return true;
}

// ---- replay ----------------------------------------------------------------

std::vector<StreamBytes> Ring::replay_pieces(uint64_t from, size_t head_len,
                                             size_t tail_lines) const {
  std::vector<StreamBytes> pieces;
  auto emit = [&](uint64_t lo, uint64_t hi) {
    if (lo >= hi) return;
    if (!pieces.empty() && pieces.back().end() == lo) {
      pieces.back().append(*share(lo, hi));
    } else {
      pieces.push_back(*share(lo, hi));
    }
  };
  auto segment = [&](uint64_t l, uint64_t h) {
    if (l >= h) return;
    // Find where the last tail_lines lines begin; a line feed that ends the
    // segment does not open a further line. A tail of 0 lines is never
    // reached, so such a plan sends every segment whole.
    std::optional<uint64_t> tail;
    uint64_t scan_to = h - 1;
    for (size_t lines = 0; lines < tail_lines;) {
      auto lf = rfind_lf(l, scan_to);
      if (!lf) break;
      if (++lines == tail_lines) tail = *lf + 1;
      scan_to = *lf;
    }
    if (!tail || *tail - l <= head_len) {
      emit(l, h);
      return;
    }
    // The head runs to the end of the line that holds its last byte; the
    // line feed just before the tail bounds the search.
    auto head_lf = find_lf(l + head_len, *tail);
    emit(l, head_lf ? *head_lf + 1 : *tail);
    emit(*tail, h);
  };

  uint64_t end = this->end();
  uint64_t l = std::max(from, start_);
  if (l < end) {
    for (auto b = std::upper_bound(boundaries_.begin(), boundaries_.end(), l);
         b != boundaries_.end() && *b < end; ++b) {
      segment(l, *b);
      l = *b;
    }
    segment(l, end);
  }
  return pieces;
}

std::vector<StreamBytes> Ring::with_times(std::vector<StreamBytes> pieces) const {
  struct Cut {
    uint64_t at;
    std::optional<uint64_t> ms;
  };
  std::vector<StreamBytes> out;
  out.reserve(pieces.size());
  std::vector<Cut> cuts;
  for (StreamBytes& piece : pieces) {
    uint64_t o = piece.offset();
    uint64_t e = piece.end();
    auto mark = std::lower_bound(times_.begin(), times_.end(), o,
                                 [](const TimeMark& t, uint64_t at) { return t.offset < at; });
    if (mark == times_.end() || mark->offset >= e) {
      out.push_back(std::move(piece));
      continue;
    }
    cuts.assign({Cut{o, std::nullopt}});
    for (; mark != times_.end() && mark->offset < e; ++mark) {
      if (mark->offset == cuts.back().at) {
        cuts.back().ms = mark->ms;
      } else {
        cuts.push_back({mark->offset, mark->ms});
      }
    }
    for (size_t i = 0; i < cuts.size(); ++i) {
      uint64_t at = cuts[i].at;
      uint64_t stop = i + 1 < cuts.size() ? cuts[i + 1].at : e;
      Bytes prefix;
      if (cuts[i].ms) prefix = time_mark_prefix(*cuts[i].ms);
      // A prefix longer than the stream before it would need a negative
      // offset; such an early part goes without one.
      if (prefix.size() > at) prefix.clear();
      const uint64_t offset = at - prefix.size();
      StreamBytes part(offset, std::move(prefix));
      part.append(piece.sub(at, stop));
      out.push_back(std::move(part));
    }
  }
  return out;
}

// ---- hand-over -------------------------------------------------------------

RingState Ring::export_marks() const {
  return RingState{start_, {}, {boundaries_.begin(), boundaries_.end()},
                   {times_.begin(), times_.end()}};
}

RingState Ring::export_state() const {
  RingState state = export_marks();
  state.data = *slice(start_, end());
  return state;
}

bool importable(const RingState& state) {
  return state.start <= kMaxImportEnd && state.data.size() <= kMaxImportEnd - state.start;
}

Ring Ring::import_state(RingState state, size_t capacity, size_t block_len) {
  Ring ring(capacity, block_len);
  if (!importable(state)) return ring;
  // A state larger than the capacity loses its oldest bytes.
  const size_t excess = state.data.size() > capacity ? state.data.size() - capacity : 0;
  ring.restart_at(state.start + excess);
  ring.append(std::span<const uint8_t>(state.data).subspan(excess));
  // The state's copy goes now, not with the state at the end of the call.
  Bytes().swap(state.data);

  // A predecessor keeps the mark invariants; entries that break them (or
  // lie below the start) would send the replay plan backwards, so they are
  // left out.
  ring.boundaries_.clear();
  for (uint64_t b : state.boundaries) ring.add_boundary(b);
  for (const TimeMark& t : state.times) ring.add_time_mark(t.offset, t.ms);
  if (ring.start_ == 0 && ring.boundaries_.empty()) ring.boundaries_.push_back(0);
  return ring;
}

}  // namespace zelvo::ring
