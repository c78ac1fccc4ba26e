// Spill: keeps output that left the in-memory ring on disk, encrypted, so a
// client attaching for the whole history still gets it. Bytes are gathered
// into 1 MiB chunks; a "spill-writer" thread encrypts each chunk with
// ChaCha20-Poly1305 under a key that lives only in memory and writes it as one
// file in the session's private directory. The oldest files are deleted once
// the chunk files exceed the byte limit.
//
// Callers' duties: the session calls `append`, `pieces`, `destroy`,
// `export_state`, `freeze` and `thaw` with its own lock held, and never
// takes the session lock while inside a spill call (session lock first,
// spill lock second). Replays may call `pieces` and `read` without the
// session lock; `read` does file I/O and belongs on a blocking pool. The
// spill runs until `destroy`; a spill that is dropped without it keeps its
// writer thread (and so itself) alive.
//
// Chunk files, the on-disk format:
//   name   <offset as 20 decimal digits>.chunk   ("tmp" while being written)
//   body   ciphertext (as long as the plaintext), then the 16-byte tag
//   nonce  offset as u64 little-endian, then 4 zero bytes
//   AD     offset as u64 little-endian
// so a chunk decrypts only under its own offset.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/error.h"
#include "proto/types.h"
#include "proto/wire.h"
#include "shim/mutex.h"
#include "shim/stream_bytes.h"

namespace zelvo::spill {

// The length of a full chunk, and the smallest limit.
inline constexpr uint64_t kSpillChunkLen = 1 << 20;

using Key = std::array<uint8_t, 32>;

// One entry of a listing for a replay, in offset order. Declared like the
// wire enumerations for the same accessors; it is never encoded.
struct Piece {
  // A chunk file; `len` is its plaintext length. No member initializers:
  // inside the enclosing class they would leave it without a default
  // constructor for the variant (a default Piece holds a zeroed Disk).
  struct Disk {
    uint64_t offset;
    uint64_t len;
    bool operator==(const Disk&) const = default;
  };
  // Bytes not yet on disk, shared with the queue (or a copy of the run
  // still being filled).
  using Memory = StreamBytes;
  WIRE_ENUM(Piece, Disk, Memory)

  uint64_t offset() const;
};

// The spill's part of the hand-over state. The key travels raw (32 bytes,
// no length): the hand-over file is the one place it is written.
struct SpillHandoff {
  std::filesystem::path dir;
  Key key{};
  uint64_t limit = 0;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;  // (offset, plaintext length), oldest first
  std::vector<StreamBytes> queue;  // oldest first; encoded as (offset, bytes) pairs
  uint64_t pending_offset = 0;
  Bytes pending;
  WIRE_FIELDS(dir, key, limit, chunks, queue, pending_offset, pending)
  bool operator==(const SpillHandoff&) const = default;
};

class Spill {
 public:
  // Wipes <config.dir>/<id> and starts over in it with a fresh key.
  static Result<std::shared_ptr<Spill>> create(const SpillConfig& config, std::string_view id);
  // Carries on a predecessor's spill: same directory, key and index, and its
  // queued pieces are written first. Nothing is verified.
  static Result<std::shared_ptr<Spill>> import_state(SpillHandoff state);

  ~Spill();
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // Hands over output bytes that start at `offset`. Copies them and returns:
  // no encryption or I/O here, since it runs on the session's output path.
  void append(uint64_t offset, std::span<const uint8_t> bytes) EXCLUDES(mutex_);
  // The same for each run of `bytes`.
  void append(const StreamBytes& bytes) EXCLUDES(mutex_);

  // Chunk files, then queued pieces, then the pending bytes, each listed only
  // when its offset is below `until`.
  std::vector<Piece> pieces(uint64_t until) const EXCLUDES(mutex_);

  // The piece's bytes cut short at `until`, or nothing when its chunk file is
  // gone, unreadable or fails to decrypt as the listed chunk. Takes no lock.
  std::optional<StreamBytes> read(const Piece& piece, uint64_t until) const;

  // A copy of everything a successor needs. The writer keeps running: a
  // hand-over freezes the spill first, so that the files stay as the copy
  // lists them.
  SpillHandoff export_state() const EXCLUDES(mutex_);

  // From `freeze` on, the writer starts no chunk and deletes none (a chunk
  // being written is finished and recorded), so a successor that carries on
  // from a copy taken meanwhile finds every file it lists; the pieces stay
  // queued. `thaw` (a hand-over that failed) lets the writer go on and
  // evicts what it held back.
  void freeze() EXCLUDES(mutex_);
  void thaw() EXCLUDES(mutex_);

  // Stops the writer, forgets every piece and removes the directory. Final:
  // later appends are ignored.
  void destroy() EXCLUDES(mutex_);

  // Encrypts one chunk and writes it as its chunk file. The writer's step;
  // exposed for measurement.
  Status write_chunk(uint64_t offset, std::span<const uint8_t> bytes) const;

  const std::filesystem::path& dir() const { return dir_; }
  uint64_t limit() const { return limit_; }

 private:
  struct Chunk {
    uint64_t offset;
    uint64_t len;
  };
  struct State {
    std::deque<Chunk> chunks;  // files on disk, oldest first
    // Waiting for the writer; the front is being written. Each owns its
    // bytes in one run and is never changed, so the writer can hold one
    // without the lock while listings still show it.
    std::deque<StreamBytes> queue;
    // Shorter than kSpillChunkLen after every append; its capacity is a full
    // chunk, so it is queued by moving, never copied.
    Bytes pending;
    uint64_t pending_offset = 0;  // meaningful while `pending` is not empty
    bool frozen = false;
    bool stopped = false;
  };

  Spill(std::filesystem::path dir, const Key& key, uint64_t limit);

  void queue_pending() REQUIRES(mutex_);
  void evict() REQUIRES(mutex_);
  void run_writer() EXCLUDES(mutex_);
  friend Status start_writer(std::shared_ptr<Spill> spill);

  // Never change after construction: read without the mutex.
  const std::filesystem::path dir_;
  Key key_;
  const uint64_t limit_;

  mutable sync::Mutex mutex_;
  State state_ GUARDED_BY(mutex_);
  std::condition_variable wake_;
};

// Starts the detached "spill-writer" thread, which holds its own reference to
// `spill` and ends once the spill is destroyed.
Status start_writer(std::shared_ptr<Spill> spill);

}  // namespace zelvo::spill
