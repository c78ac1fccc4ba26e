/*
 * Implements StreamBytes, a byte range at a stream offset held as a list of shared, read-only
 * runs. Appending merges runs that are adjacent in one owner's memory, and sub slices runs without
 * copying. flat yields a single span when it can, copy flattens everything, and equality compares
 * bytes however the runs are cut.
 */
#include "shim/stream_bytes.h"

#include <algorithm>
#include <cstring>

#include "term/check.h"

namespace zelvo {

StreamBytes::StreamBytes(uint64_t offset, Bytes bytes) : offset_(offset) {
  // No owner is made for an empty buffer, so an empty value has no runs and flat() gives an empty
  // span.
  if (bytes.empty()) return;
  auto owner = std::make_shared<const Bytes>(std::move(bytes));
  std::span<const uint8_t> view(*owner);
  append(std::move(owner), view);
}

void StreamBytes::append(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  // Adjacent bytes of one owner stay one run, so a piece made of many
  // ranges of one ring block is as short a list as the blocks it covers.
  if (!runs_.empty()) {
    Run& last = runs_.back();
    // Example: the last run covers [p, p+10) and the new bytes start at p+10 with length 4 in the
    // same owner; they become one 14-byte run.
    if (last.owner == owner && last.bytes.data() + last.bytes.size() == bytes.data()) {
      last.bytes = {last.bytes.data(), last.bytes.size() + bytes.size()};
      return;
    }
  }
  runs_.push_back({std::move(owner), bytes});
}

void StreamBytes::append(const StreamBytes& more) {
  ZELVO_CHECK(more.size_ == 0 || more.offset_ == end());
  for (const Run& r : more.runs_) append(r.owner, r.bytes);
}

StreamBytes StreamBytes::sub(uint64_t from, uint64_t to) const {
  // A range outside the held bytes gives an empty value at `from`, not an error.
  if (from < offset_ || from > to || to > end()) return StreamBytes(from);
  StreamBytes out(from);
  uint64_t at = offset_;
  for (const Run& r : runs_) {
    const uint64_t run_end = at + r.bytes.size();
    // Example: runs of 4 and 6 bytes at offset 100, sub(102, 107) takes [102, 104) from the first
    // run and subspan(0, 3) from the second.
    if (run_end > from && at < to) {
      const uint64_t lo = std::max(at, from);
      const uint64_t hi = std::min(run_end, to);
      out.append(r.owner, r.bytes.subspan(static_cast<size_t>(lo - at), static_cast<size_t>(hi - lo)));
    }
    if (run_end >= to) break;
    at = run_end;
  }
  return out;
}

std::optional<std::span<const uint8_t>> StreamBytes::flat() const {
  if (runs_.empty()) return std::span<const uint8_t>();
  if (runs_.size() == 1) return runs_.front().bytes;
  return std::nullopt;
}

Bytes StreamBytes::copy() const {
  Bytes out;
  out.reserve(size_);
  for (const Run& r : runs_) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  return out;
}

void StreamBytes::for_each_run(
    const std::function<void(uint64_t, std::span<const uint8_t>)>& f) const {
  uint64_t at = offset_;
  for (const Run& r : runs_) {
    f(at, r.bytes);
    at += r.bytes.size();
  }
}

bool StreamBytes::operator==(const StreamBytes& other) const {
  if (offset_ != other.offset_ || size_ != other.size_) return false;
  // Walk both run lists at once, comparing what overlaps.
  size_t i = 0, j = 0, at_i = 0, at_j = 0;
  // The sizes are equal and no run is empty, so both lists run out together; each step compares
  // only what the two current runs share.
  while (i < runs_.size() && j < other.runs_.size()) {
    auto a = runs_[i].bytes.subspan(at_i);
    auto b = other.runs_[j].bytes.subspan(at_j);
    const size_t n = std::min(a.size(), b.size());
    if (std::memcmp(a.data(), b.data(), n) != 0) return false;
    at_i += n;
    at_j += n;
    if (at_i == runs_[i].bytes.size()) ++i, at_i = 0;
    if (at_j == other.runs_[j].bytes.size()) ++j, at_j = 0;
  }
  return true;
}

}  // namespace zelvo
