// Ring: the session's in-memory scrollback. It keeps the newest output of the
// session's command, up to `capacity` bytes, addressed by absolute stream
// offsets (byte k of everything ever read from the terminal has offset k).
// Beside the bytes it keeps boundaries (clean places where a replay may
// begin) and time marks (offsets of shell hooks with the wall-clock time they
// were seen), and it cuts the retained output into the replay plan an
// attaching client is sent.
//
// The ring has no lock: the caller holds the session lock around every call.
// No operation fails; offsets outside the retained range are absorbed. Output
// handling feeds it with `push` (or `push_taking` while old output goes to
// the spill), `add_boundary` and `add_time_mark`; attaching asks for
// `with_times(replay_pieces(...))`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "proto/wire.h"

namespace zelvo::buffer {

// Most boundaries and most time marks kept.
inline constexpr size_t kMaxMarks = 4096;
// What an attach asks of `Ring::replay_pieces` for each segment.
inline constexpr size_t kReplayHeadLen = 65536;
inline constexpr size_t kReplayTailLines = 50000;

// Some bytes and the stream offset at which they are to be shown. A piece
// that carries a time-mark prefix begins that many bytes before its first
// output byte, so its offset plus its length is the offset just past its
// last byte.
struct ReplayPiece {
  uint64_t offset = 0;
  Bytes data;
  uint64_t end() const { return offset + data.size(); }
  bool operator==(const ReplayPiece&) const = default;
};

struct TimeMark {
  uint64_t offset = 0;
  uint64_t ms = 0;  // milliseconds since the Unix epoch
  WIRE_FIELDS(offset, ms)
  bool operator==(const TimeMark&) const = default;
};

// The ring as carried by the in-place hand-over; the capacity is not carried
// because the adopting program brings its own.
struct RingState {
  uint64_t start = 0;
  Bytes data;  // oldest first
  std::vector<uint64_t> boundaries;
  std::vector<TimeMark> times;
  WIRE_FIELDS(start, data, boundaries, times)
  bool operator==(const RingState&) const = default;
};

// The escape sequence put in front of replayed output that begins at a time
// mark: ESC "]1337;ZelvoTime=" <decimal ms> BEL.
Bytes time_mark_prefix(uint64_t ms);

// Address space for a ring's bytes. It costs memory only where output has
// been written: the system maps a page on first touch, and `release` gives
// pages back. So a large scrollback costs what it holds, and growing never
// copies the bytes held (two copies of a full ring would double the peak).
class Storage {
 public:
  explicit Storage(size_t size);
  ~Storage();
  Storage(Storage&& other) noexcept;
  Storage& operator=(Storage&& other) noexcept;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives back the memory of the whole pages inside [from, to); they read
  // as zeros afterwards.
  void release(size_t from, size_t to);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class Ring {
 public:
  explicit Ring(size_t capacity);
  // Megabytes of output: copies are made explicitly with `export_state`.
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&&) = default;
  Ring& operator=(Ring&&) = default;

  // Takes over a predecessor's state without copying its bytes; a state
  // larger than `capacity` loses its oldest bytes. Marks that break the
  // ordering or range invariants are dropped, so a faulty state cannot derail
  // the replay plan.
  static Ring import_state(RingState state, size_t capacity);
  // A copy of the ring in hand-over form; the ring is unchanged.
  RingState export_state() const;

  uint64_t start() const { return start_; }
  uint64_t end() const { return start_ + len_; }
  size_t size() const { return len_; }
  size_t capacity() const { return capacity_; }
  const std::deque<uint64_t>& boundaries() const { return boundaries_; }
  const std::deque<TimeMark>& times() const { return times_; }

  // Appends output; the oldest bytes leave when the capacity is exceeded.
  void push(std::span<const uint8_t> bytes);
  // As `push`, and returns the bytes that left the ring with the offset of
  // the first of them (the start before the push). Consecutive results are
  // contiguous.
  std::optional<ReplayPiece> push_taking(std::span<const uint8_t> bytes);

  // Ignored unless start <= offset <= end and offset is above the newest
  // boundary. Past kMaxMarks the second-oldest goes, so the earliest retained
  // boundary survives any flood of later ones.
  void add_boundary(uint64_t offset);
  // Ignored unless start <= offset <= end and offset is above the newest
  // mark. Past kMaxMarks the oldest goes.
  void add_time_mark(uint64_t offset, uint64_t ms);

  // The offset just after the first line feed in [from, min(limit, end)), or
  // `from` when there is none or `from` lies outside [start, limit).
  uint64_t next_line_start(uint64_t from, uint64_t limit) const;

  // Keeps the newest `keep` bytes and gives the storage of the rest back.
  // Returns whether bytes were dropped. The capacity stays.
  bool trim(size_t keep);

  // A copy of [from, to), absent unless start <= from <= to <= end.
  std::optional<Bytes> slice(uint64_t from, uint64_t to) const;

  // The replay plan from `from` to the end: the retained output cut into
  // segments at the boundaries, each segment sent whole or, when long, as its
  // first head_len bytes (to the end of that line) and its last tail_lines
  // lines. Contiguous ranges are merged into one piece.
  std::vector<ReplayPiece> replay_pieces(uint64_t from, size_t head_len, size_t tail_lines) const;
  // Splits every piece at the time marks inside it and puts the time-mark
  // prefix in front of each part that begins at a mark.
  std::vector<ReplayPiece> with_times(std::vector<ReplayPiece> pieces) const;

  // The retained bytes at [from, to) as up to two contiguous runs of the
  // storage, valid until the ring changes. Requires start <= from <= to <=
  // end.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> runs(uint64_t from,
                                                                     uint64_t to) const;

 private:
  // Appends the bytes at [from, to) to `out`, with the same requirement.
  void append_to(Bytes& out, uint64_t from, uint64_t to) const;
  // Offset of the first / last line feed in [from, to), if any.
  std::optional<uint64_t> find_lf(uint64_t from, uint64_t to) const;
  std::optional<uint64_t> rfind_lf(uint64_t from, uint64_t to) const;

  void drop_front(size_t count);
  void drop_marks_below_start();
  // Gives back the memory of the storage that holds no retained byte.
  void release_unused();

  // Invariant: len_ <= capacity_ == storage_.size(), and head_ < capacity_
  // (or both 0). The retained bytes run from head_ and wrap at the end of
  // the storage.
  Storage storage_;
  size_t head_ = 0;
  size_t len_ = 0;
  uint64_t start_ = 0;
  size_t capacity_;
  // Strictly increasing, each in [start, end]; at most kMaxMarks.
  std::deque<uint64_t> boundaries_;
  // Strictly increasing offsets, each in [start, end]; at most kMaxMarks.
  std::deque<TimeMark> times_;
};

}  // namespace zelvo::buffer
