// StreamBytes: bytes at a stream offset. The bytes are a list of immutable
// runs, each kept alive by a shared owner: blocks of the ring (a replay, a
// live chunk or an eviction refers to the ring's own storage), or a buffer
// of its own (a spill chunk, a time-mark prefix, a copy). A value is never
// changed through another: runs are only ever read, and sharing one costs a
// reference, not a copy.
//
// The offset is that of the first byte; offset + size() is the offset just
// past the last. Its wire encoding is that of the pair (offset, byte vector):
// the offset as a varint, then the length and the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proto/bytes.h"

namespace zelvo {

class StreamBytes {
 public:
  // One run: bytes that never change while `owner` lives.
  struct Run {
    std::shared_ptr<const void> owner;
    std::span<const uint8_t> bytes;
  };

  StreamBytes() = default;
  explicit StreamBytes(uint64_t offset) : offset_(offset) {}
  // Owns `bytes`.
  StreamBytes(uint64_t offset, Bytes bytes);

  uint64_t offset() const { return offset_; }
  size_t size() const { return size_; }
  uint64_t end() const { return offset_ + size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<Run>& runs() const { return runs_; }

  // Appends a run at end(); an empty one is left out, and one that continues
  // the last run in the same owner's memory extends it.
  void append(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);
  // Appends `more`'s runs; `more` must begin at end().
  void append(const StreamBytes& more);
  // The bytes at [from, to), sharing the runs; empty unless offset() <= from
  // <= to <= end().
  StreamBytes sub(uint64_t from, uint64_t to) const;

  // The bytes as one span when they lie in at most one run.
  std::optional<std::span<const uint8_t>> flat() const;
  // A contiguous copy.
  Bytes copy() const;
  // Each run with the stream offset of its first byte.
  void for_each_run(const std::function<void(uint64_t, std::span<const uint8_t>)>& f) const;

  // Same offset and same bytes, however they are cut into runs.
  bool operator==(const StreamBytes& other) const;

  template <class W>
  void wire_put(W& w) const {
    w.varint(offset_);
    w.varint(size_);
    for (const Run& r : runs_) w.raw(r.bytes.data(), r.bytes.size());
  }
  template <class R>
  void wire_get(R& r) {
    uint64_t offset = 0;
    Bytes bytes;
    r.get(offset);
    r.get(bytes);
    *this = StreamBytes(offset, std::move(bytes));
  }

 private:
  uint64_t offset_ = 0;
  size_t size_ = 0;
  std::vector<Run> runs_;
};

}  // namespace zelvo
