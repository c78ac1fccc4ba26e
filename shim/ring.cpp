#include "shim/ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace zelvo::buffer {

namespace {

constexpr std::string_view kTimeMarkIntro = "\x1b]1337;ZelvoTime=";

}  // namespace

// ---- storage ---------------------------------------------------------------

Storage::Storage(size_t size) : size_(size) {
  if (size == 0) return;
  // Address space only: no memory is committed before a page is touched.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

Storage::~Storage() {
  if (data_) ::munmap(data_, size_);
}

Storage::Storage(Storage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Storage& Storage::operator=(Storage&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Storage::release(size_t from, size_t to) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  from = (from + page - 1) / page * page;
  to = to / page * page;
  if (from >= to) return;
  // Private anonymous pages read as zeros once given back; failure only
  // keeps the memory.
  ::madvise(data_ + from, to - from, MADV_DONTNEED);
}

Bytes time_mark_prefix(uint64_t ms) {
  // The intro, up to 20 digits (any u64) and the BEL.
  char text[kTimeMarkIntro.size() + 21];
  kTimeMarkIntro.copy(text, kTimeMarkIntro.size());
  char* digits_end =
      std::to_chars(text + kTimeMarkIntro.size(), text + sizeof text - 1, ms).ptr;
  *digits_end++ = '\a';
  return Bytes(text, digits_end);
}

Ring::Ring(size_t capacity) : storage_(capacity), capacity_(capacity), boundaries_{0} {}

// ---- retained bytes --------------------------------------------------------

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> Ring::runs(uint64_t from,
                                                                         uint64_t to) const {
  size_t count = static_cast<size_t>(to - from);
  size_t at = head_ + static_cast<size_t>(from - start_);
  if (at >= storage_.size()) at -= storage_.size();
  size_t first = std::min(count, storage_.size() - at);
  return {{storage_.data() + at, first}, {storage_.data(), count - first}};
}

void Ring::append_to(Bytes& out, uint64_t from, uint64_t to) const {
  auto [a, b] = runs(from, to);
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

// memchr and memrchr are never handed an empty run: its pointer may be null.
std::optional<uint64_t> Ring::find_lf(uint64_t from, uint64_t to) const {
  auto [a, b] = runs(from, to);
  if (!a.empty()) {
    if (auto* p = static_cast<const uint8_t*>(std::memchr(a.data(), '\n', a.size())))
      return from + static_cast<uint64_t>(p - a.data());
  }
  if (!b.empty()) {
    if (auto* p = static_cast<const uint8_t*>(std::memchr(b.data(), '\n', b.size())))
      return from + a.size() + static_cast<uint64_t>(p - b.data());
  }
  return std::nullopt;
}

std::optional<uint64_t> Ring::rfind_lf(uint64_t from, uint64_t to) const {
  auto [a, b] = runs(from, to);
  if (!b.empty()) {
    if (auto* p = static_cast<const uint8_t*>(memrchr(b.data(), '\n', b.size())))
      return from + a.size() + static_cast<uint64_t>(p - b.data());
  }
  if (!a.empty()) {
    if (auto* p = static_cast<const uint8_t*>(memrchr(a.data(), '\n', a.size())))
      return from + static_cast<uint64_t>(p - a.data());
  }
  return std::nullopt;
}

void Ring::release_unused() {
  if (len_ == 0) {
    storage_.release(0, capacity_);
    return;
  }
  const size_t tail = (head_ + len_) % capacity_;
  if (tail > head_) {
    storage_.release(0, head_);
    storage_.release(tail, capacity_);
  } else {
    storage_.release(tail, head_);
  }
}

// Dropping only advances the head: no retained byte moves.
void Ring::drop_front(size_t count) {
  head_ += count;
  if (head_ >= storage_.size()) head_ -= storage_.size();
  len_ -= count;
  start_ += count;
  if (len_ == 0) head_ = 0;
}

void Ring::drop_marks_below_start() {
  while (!boundaries_.empty() && boundaries_.front() < start_) boundaries_.pop_front();
  while (!times_.empty() && times_.front().offset < start_) times_.pop_front();
}

// ---- output ----------------------------------------------------------------

void Ring::push(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  if (n >= capacity_) {
    // Everything retained and the input's excess leave; what stays is the
    // input's last `capacity_` bytes.
    start_ += len_ + (n - capacity_);
    head_ = 0;
    if (capacity_ > 0) std::memcpy(storage_.data(), bytes.data() + (n - capacity_), capacity_);
    len_ = capacity_;
  } else if (n > 0) {
    if (len_ + n > capacity_) drop_front(len_ + n - capacity_);
    size_t tail = head_ + len_;
    if (tail >= storage_.size()) tail -= storage_.size();
    size_t first = std::min(n, storage_.size() - tail);
    std::memcpy(storage_.data() + tail, bytes.data(), first);
    if (first < n) std::memcpy(storage_.data(), bytes.data() + first, n - first);
    len_ += n;
  }
  drop_marks_below_start();
}

std::optional<ReplayPiece> Ring::push_taking(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  if (len_ + n <= capacity_) {
    push(bytes);
    return std::nullopt;
  }
  size_t leaving = len_ + n - capacity_;
  ReplayPiece out{start_, {}};
  out.data.reserve(leaving);
  append_to(out.data, start_, start_ + std::min(leaving, len_));
  if (leaving > len_) out.data.insert(out.data.end(), bytes.begin(), bytes.begin() + (leaving - len_));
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
  drop_front(len_ - keep);
  release_unused();
  drop_marks_below_start();
  return true;
}

std::optional<Bytes> Ring::slice(uint64_t from, uint64_t to) const {
  if (from < start_ || from > to || to > end()) return std::nullopt;
  Bytes out;
  out.reserve(static_cast<size_t>(to - from));
  append_to(out, from, to);
  return out;
}

// ---- replay ----------------------------------------------------------------

std::vector<ReplayPiece> Ring::replay_pieces(uint64_t from, size_t head_len,
                                             size_t tail_lines) const {
  // The plan is made as ranges first, merged where they touch, so every
  // piece is copied once into storage of its final size.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  auto emit = [&](uint64_t lo, uint64_t hi) {
    if (lo >= hi) return;
    if (!ranges.empty() && ranges.back().second == lo) {
      ranges.back().second = hi;
    } else {
      ranges.emplace_back(lo, hi);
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

  std::vector<ReplayPiece> pieces;
  pieces.reserve(ranges.size());
  for (auto [lo, hi] : ranges) {
    ReplayPiece& p = pieces.emplace_back(ReplayPiece{lo, {}});
    p.data.reserve(static_cast<size_t>(hi - lo));
    append_to(p.data, lo, hi);
  }
  return pieces;
}

std::vector<ReplayPiece> Ring::with_times(std::vector<ReplayPiece> pieces) const {
  struct Cut {
    uint64_t at;
    std::optional<uint64_t> ms;
  };
  std::vector<ReplayPiece> out;
  out.reserve(pieces.size());
  std::vector<Cut> cuts;
  for (ReplayPiece& piece : pieces) {
    uint64_t o = piece.offset;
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
      Bytes data;
      if (cuts[i].ms) data = time_mark_prefix(*cuts[i].ms);
      // A prefix longer than the stream before it would need a negative
      // offset; such an early part goes without one.
      if (data.size() > at) data.clear();
      uint64_t offset = at - data.size();
      data.insert(data.end(), piece.data.begin() + static_cast<ptrdiff_t>(at - o),
                  piece.data.begin() + static_cast<ptrdiff_t>(stop - o));
      out.push_back({offset, std::move(data)});
    }
  }
  return out;
}

// ---- hand-over -------------------------------------------------------------

RingState Ring::export_state() const {
  RingState state{start_, {}, {boundaries_.begin(), boundaries_.end()},
                  {times_.begin(), times_.end()}};
  state.data.reserve(len_);
  append_to(state.data, start_, end());
  return state;
}

Ring Ring::import_state(RingState state, size_t capacity) {
  Ring ring(capacity);
  // A state larger than the capacity loses its oldest bytes.
  const size_t excess = state.data.size() > capacity ? state.data.size() - capacity : 0;
  ring.start_ = state.start + excess;
  ring.len_ = state.data.size() - excess;
  if (ring.len_ > 0) std::memcpy(ring.storage_.data(), state.data.data() + excess, ring.len_);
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

}  // namespace zelvo::buffer
