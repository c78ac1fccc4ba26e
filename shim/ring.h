// Ring: the session's in-memory scrollback. It keeps the newest output of the
// session's command, up to `capacity` bytes, addressed by absolute stream
// offsets (byte k of everything ever read from the terminal has offset k).
// Beside the bytes it keeps boundaries (clean places where a replay may
// begin) and time marks (offsets of shell hooks with the wall-clock time they
// were seen), and it cuts the retained output into the replay plan an
// attaching client is sent.
//
// The ring has no lock: the caller holds the session lock around every call.
// What `share`, `replay_pieces`, `with_times` and `push_taking` hand out may
// be read without it, on any thread: those bytes were written before the
// call and are never written again.
// No operation fails; offsets outside the retained range are absorbed. Output
// handling feeds it with `push` (or `push_taking` while old output goes to
// the spill), `add_boundary` and `add_time_mark`; attaching asks for
// `with_times(replay_pieces(...))`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "proto/bytes.h"
#include "proto/wire_fields.h"
#include "shim/stream_bytes.h"

namespace zelvo::ring {

// Most boundaries and most time marks kept.
inline constexpr size_t kMaxMarks = 4096;
// What an attach asks of `Ring::replay_pieces` for each segment.
inline constexpr size_t kReplayHeadLen = 65536;
inline constexpr size_t kReplayTailLines = 50000;
// The highest end an imported ring may have: 8 EiB of output, far beyond
// any real session, and far enough from 2^64 that offsets never wrap.
inline constexpr uint64_t kMaxImportEnd = uint64_t{1} << 63;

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

// Whether a state's output ends at or below kMaxImportEnd, as a real
// predecessor's does.
bool importable(const RingState& state);

// The escape sequence put in front of replayed output that begins at a time
// mark: ESC "]1337;ZelvoTime=" <decimal ms> BEL.
Bytes time_mark_prefix(uint64_t ms);

// A ring keeps its bytes in blocks of this many bytes (the newest block
// partly filled) and drops a block once every byte in it is older than the
// start. Bytes in a block never change once written, so a replay, a live
// chunk or an eviction refers to them where they lie: the block lives until
// the last of them lets go. Each block is its own mapping, so a freed block
// goes straight back to the system; one freed block is kept for the next
// (`BlockPool`), so a ring that wraps costs no system call or page fault.
// A full ring whose start lies inside a block spans one block more than its
// capacity: blocks of 64 KiB keep that to 0.4% of a 16 MiB ring (256 KiB
// blocks cost four times as much), and a block is still taken only once
// per some sixteen reads of the terminal.
inline constexpr size_t kBlockLen = 64 << 10;

class BlockPool;

class Ring {
 public:
  // `block_len` is kBlockLen but in tests, which cut the bytes finer; it is
  // rounded up to a power of two.
  explicit Ring(size_t capacity, size_t block_len = kBlockLen);
  // Megabytes of output: copies are made explicitly with `export_state`.
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&&) = default;
  Ring& operator=(Ring&&) = default;

  // Takes over a predecessor's state; a state larger than `capacity` loses
  // its oldest bytes. Marks that break the ordering or range invariants are
  // dropped, so a faulty state cannot derail the replay plan. A state that
  // is not `importable` cannot come from a real predecessor (its offsets
  // would soon wrap): it is taken as an empty new ring. The adopting side
  // refuses such a state whole before it gets here, since the rest of it
  // holds offsets just as high.
  static Ring import_state(RingState state, size_t capacity, size_t block_len = kBlockLen);
  // A copy of the ring in hand-over form; the ring is unchanged.
  RingState export_state() const;
  // The same without the bytes (`data` empty): the start and the marks. The
  // hand-over writes the bytes from where they lie.
  RingState export_marks() const;

  uint64_t start() const { return start_; }
  uint64_t end() const { return start_ + len_; }
  size_t size() const { return len_; }
  size_t capacity() const { return capacity_; }
  const std::deque<uint64_t>& boundaries() const { return boundaries_; }
  const std::deque<TimeMark>& times() const { return times_; }

  // Appends output; the oldest bytes leave when the capacity is exceeded.
  void push(std::span<const uint8_t> bytes);
  // As `push`, and returns the bytes that left the ring at the offset of the
  // first of them (the start before the push). Consecutive results are
  // contiguous.
  std::optional<StreamBytes> push_taking(std::span<const uint8_t> bytes);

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

  // Keeps the newest `keep` bytes and lets go of the blocks that hold none
  // of them; a block a replay, a live chunk or the spill still refers to
  // lives until that lets go too. The pool's spare block is unmapped, so
  // the memory the ring gave up goes back to the system now rather than
  // with the next block. Returns whether bytes were dropped. The capacity
  // stays.
  bool trim(size_t keep);

  // A copy of [from, to), absent unless start <= from <= to <= end.
  std::optional<Bytes> slice(uint64_t from, uint64_t to) const;
  // The same bytes where they lie, sharing the ring's blocks: they stay
  // valid and unchanged after the ring has moved on or let them go.
  std::optional<StreamBytes> share(uint64_t from, uint64_t to) const;

  // The replay plan from `from` to the end: the retained output cut into
  // segments at the boundaries, each segment sent whole or, when long, as its
  // first head_len bytes (to the end of that line) and its last tail_lines
  // lines. Contiguous ranges are merged into one piece. The pieces share the
  // ring's blocks.
  std::vector<StreamBytes> replay_pieces(uint64_t from, size_t head_len, size_t tail_lines) const;
  // Splits every piece at the time marks inside it and puts the time-mark
  // prefix in front of each part that begins at a mark. A piece that
  // carries a prefix begins that many bytes before its first output byte,
  // so its end is still the offset just past its last byte.
  std::vector<StreamBytes> with_times(std::vector<StreamBytes> pieces) const;

 private:
  // The retained bytes from `at` to the end of its block or `to`, whichever
  // comes first; and those from the start of the block that holds to - 1 (or
  // `from`) to `to`. Both require start <= from <= at < to <= end.
  std::span<const uint8_t> run_from(uint64_t at, uint64_t to) const;
  std::span<const uint8_t> run_to(uint64_t from, uint64_t to) const;
  void check_written(size_t block, size_t in_block, size_t len) const;
  // Offset of the first / last line feed in [from, to), if any.
  std::optional<uint64_t> find_lf(uint64_t from, uint64_t to) const;
  std::optional<uint64_t> rfind_lf(uint64_t from, uint64_t to) const;

  // Writes at the end, a new block whenever the newest is full.
  void append(std::span<const uint8_t> bytes);
  // Empties the ring at `offset`, letting every block go.
  void restart_at(uint64_t offset);
  void drop_front(size_t count);
  void drop_marks_below_start();

  // Blocks from the one holding the start to the one written now; block i
  // holds [base_ + i * block_len_, base_ + (i + 1) * block_len_), the newest
  // only up to `fill_` bytes, and every block holds a retained byte or the
  // end. Empty only when no byte is retained, then base_ == end().
  std::shared_ptr<BlockPool> pool_;
  std::deque<std::shared_ptr<uint8_t>> blocks_;
  uint64_t base_ = 0;
  size_t fill_ = 0;
  size_t block_len_;  // 1 << block_shift_
  unsigned block_shift_;
  uint64_t start_ = 0;
  size_t len_ = 0;  // at most capacity_
  size_t capacity_;
  // Strictly increasing, each in [start, end]; at most kMaxMarks.
  std::deque<uint64_t> boundaries_;
  // Strictly increasing offsets, each in [start, end]; at most kMaxMarks.
  std::deque<TimeMark> times_;
};

}  // namespace zelvo::ring
