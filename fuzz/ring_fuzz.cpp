// The scrollback ring under random operation sequences, checked after every
// step against a plain model: every byte from some origin on in one string,
// the start offset, and the marks in plain deques, each operation written out
// as its rules state it.
//
// Input: the first byte picks the capacity (small, so the ring wraps and
// evicts all the time; or large enough to hold more than kMaxMarks marks)
// and the block length;
// then operations, each a byte and its operands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/check.h"
#include "shim/ring.h"

namespace {

using namespace zelvo;
using namespace zelvo::ring;

// Operands taken from the input; zero once it runs out.
class Operands {
 public:
  explicit Operands(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return at_ >= in_.size(); }
  uint8_t u8() { return done() ? 0 : in_[at_++]; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, in_.size() - std::min(at_, in_.size()));
    auto out = in_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

struct Model {
  uint64_t origin = 0;  // the offset of text[0]
  std::string text;     // every byte from `origin` to the end
  uint64_t start = 0;
  size_t capacity = 0;
  std::deque<uint64_t> boundaries{0};
  std::deque<TimeMark> times;

  uint64_t end() const { return origin + text.size(); }
  size_t size() const { return static_cast<size_t>(end() - start); }
  char at(uint64_t offset) const { return text[static_cast<size_t>(offset - origin)]; }
  Bytes bytes(uint64_t from, uint64_t to) const {
    auto* p = reinterpret_cast<const uint8_t*>(text.data()) + (from - origin);
    return Bytes(p, p + (to - from));
  }

  void drop_marks() {
    while (!boundaries.empty() && boundaries.front() < start) boundaries.pop_front();
    while (!times.empty() && times.front().offset < start) times.pop_front();
  }
  void push(std::span<const uint8_t> in) {
    text.append(reinterpret_cast<const char*>(in.data()), in.size());
    if (size() > capacity) start = end() - capacity;
    drop_marks();
  }
  void add_boundary(uint64_t offset) {
    if (offset < start || offset > end()) return;
    if (!boundaries.empty() && boundaries.back() >= offset) return;
    boundaries.push_back(offset);
    if (boundaries.size() > kMaxMarks) boundaries.erase(boundaries.begin() + 1);
  }
  void add_time_mark(uint64_t offset, uint64_t ms) {
    if (offset < start || offset > end()) return;
    if (!times.empty() && times.back().offset >= offset) return;
    times.push_back({offset, ms});
    if (times.size() > kMaxMarks) times.pop_front();
  }
  bool trim(size_t keep) {
    if (keep >= size()) return false;
    start = end() - keep;
    drop_marks();
    return true;
  }
  std::optional<Bytes> slice(uint64_t from, uint64_t to) const {
    if (from < start || from > to || to > end()) return std::nullopt;
    return bytes(from, to);
  }
  uint64_t next_line_start(uint64_t from, uint64_t limit) const {
    if (from < start || from >= limit) return from;
    for (uint64_t p = from; p < std::min(limit, end()); ++p) {
      if (at(p) == '\n') return p + 1;
    }
    return from;
  }

  std::vector<StreamBytes> replay_pieces(uint64_t from, size_t head_len, size_t tail_lines) const {
    std::vector<StreamBytes> out;
    auto emit = [&](uint64_t lo, uint64_t hi) {
      if (lo >= hi) return;
      if (!out.empty() && out.back().end() == lo) lo = out.back().offset(), out.pop_back();
      out.emplace_back(lo, bytes(lo, hi));
    };
    auto segment = [&](uint64_t l, uint64_t h) {
      if (l >= h) return;
      std::optional<uint64_t> tail;
      size_t count = 0;
      for (uint64_t q = h - 1; q-- > l;) {  // the last byte's line feed is not counted
        if (at(q) == '\n' && ++count == tail_lines) {
          tail = q + 1;
          break;
        }
      }
      if (!tail || *tail <= l + head_len) {
        emit(l, h);
        return;
      }
      uint64_t head_end = *tail;
      for (uint64_t q = l + head_len; q < *tail; ++q) {
        if (at(q) == '\n') {
          head_end = q + 1;
          break;
        }
      }
      emit(l, head_end);
      emit(*tail, h);
    };
    uint64_t l = std::max(from, start);
    for (uint64_t b : boundaries) {
      if (b > l && b < end()) {
        segment(l, b);
        l = b;
      }
    }
    segment(l, end());
    return out;
  }

  std::vector<StreamBytes> with_times(const std::vector<StreamBytes>& pieces) const {
    std::vector<StreamBytes> out;
    for (const StreamBytes& piece : pieces) {
      const Bytes whole = piece.copy();
      std::vector<std::pair<uint64_t, std::optional<uint64_t>>> cuts{{piece.offset(), std::nullopt}};
      for (const TimeMark& t : times) {
        if (t.offset < piece.offset() || t.offset >= piece.end()) continue;
        if (t.offset == cuts.back().first) {
          cuts.back().second = t.ms;
        } else {
          cuts.emplace_back(t.offset, t.ms);
        }
      }
      for (size_t i = 0; i < cuts.size(); ++i) {
        uint64_t c = cuts[i].first;
        uint64_t stop = i + 1 < cuts.size() ? cuts[i + 1].first : piece.end();
        Bytes prefix;
        if (cuts[i].second) {
          std::string text = "\x1b]1337;ZelvoTime=" + std::to_string(*cuts[i].second) + "\a";
          if (text.size() <= c) prefix.assign(text.begin(), text.end());
        }
        Bytes data = prefix;
        data.insert(data.end(), whole.begin() + static_cast<ptrdiff_t>(c - piece.offset()),
                    whole.begin() + static_cast<ptrdiff_t>(stop - piece.offset()));
        out.emplace_back(c - prefix.size(), std::move(data));
      }
    }
    return out;
  }

  RingState export_state() const {
    return {start, bytes(start, end()), {boundaries.begin(), boundaries.end()},
            {times.begin(), times.end()}};
  }
  static Model import_state(const RingState& state, size_t capacity) {
    Model m;
    m.origin = m.start = state.start;
    m.text.assign(state.data.begin(), state.data.end());
    m.capacity = capacity;
    m.boundaries.clear();
    for (uint64_t b : state.boundaries) m.add_boundary(b);
    for (const TimeMark& t : state.times) m.add_time_mark(t.offset, t.ms);
    if (m.start == 0 && m.boundaries.empty()) m.boundaries.push_back(0);
    m.trim(capacity);
    return m;
  }
};

void check_same(const Ring& ring, const Model& model) {
  FUZZ_CHECK(ring.start() == model.start);
  FUZZ_CHECK(ring.end() == model.end());
  FUZZ_CHECK(ring.size() <= ring.capacity());
  FUZZ_CHECK(ring.capacity() == model.capacity);
  FUZZ_CHECK(std::equal(ring.boundaries().begin(), ring.boundaries().end(),
                        model.boundaries.begin(), model.boundaries.end()));
  FUZZ_CHECK(std::equal(ring.times().begin(), ring.times().end(), model.times.begin(),
                        model.times.end()));
  FUZZ_CHECK(ring.slice(ring.start(), ring.end()) == model.bytes(model.start, model.end()));
}

// An offset around the retained range, its edges and just beyond them.
uint64_t offset_near(const Model& model, uint16_t pick) {
  uint64_t low = model.start >= 2 ? model.start - 2 : 0;
  return low + pick % (model.size() + 5);
}

size_t capacity_for(uint8_t pick) {
  // Large enough for a flood of boundaries past kMaxMarks.
  if (pick == 255) return kMaxMarks * 2 + 3;
  return pick;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Operands in(std::span(data, size));
  Model model;
  const uint8_t pick = in.u8();
  model.capacity = capacity_for(pick);
  // Tiny blocks for most inputs, so that runs end inside pieces, lines and
  // marks all the time.
  const size_t block_len = pick % 4 == 0 ? kBlockLen : 1 + pick % 13;
  Ring ring(model.capacity, block_len);
  check_same(ring, model);
  // A replay taken earlier: its bytes must stay what they were, whatever the
  // ring has done since.
  std::vector<StreamBytes> held;
  std::vector<Bytes> held_bytes;

  while (!in.done()) {
    switch (in.u8() % 12) {
      case 0: {  // output
        auto bytes = in.bytes(in.u8());
        ring.push(bytes);
        model.push(bytes);
        break;
      }
      case 1: {  // output while spilling: what left the ring is returned
        auto bytes = in.bytes(in.u8());
        uint64_t before = model.start;
        bool evicts = model.size() + bytes.size() > model.capacity;
        auto taken = ring.push_taking(bytes);
        model.push(bytes);
        FUZZ_CHECK(taken.has_value() == evicts);
        if (taken) {
          FUZZ_CHECK(taken->offset() == before && taken->end() == model.start);
          FUZZ_CHECK(taken->copy() == model.bytes(before, model.start));
        }
        break;
      }
      case 2: {  // a long run of one byte
        uint8_t byte = in.u8();
        Bytes run(in.u16() % 20000, byte);
        ring.push(run);
        model.push(run);
        break;
      }
      case 3: {
        uint64_t at = offset_near(model, in.u16());
        ring.add_boundary(at);
        model.add_boundary(at);
        break;
      }
      case 4: {
        uint64_t at = offset_near(model, in.u16());
        uint64_t ms = uint64_t{in.u16()} << (in.u8() % 49);
        ring.add_time_mark(at, ms);
        model.add_time_mark(at, ms);
        break;
      }
      case 5:  // a flood of boundaries, one at every retained offset
        for (uint64_t at = model.start; at <= model.end(); ++at) {
          ring.add_boundary(at);
          model.add_boundary(at);
        }
        break;
      case 6: {
        size_t keep = in.u16() % (model.size() + 2);
        FUZZ_CHECK(ring.trim(keep) == model.trim(keep));
        break;
      }
      case 7: {
        uint64_t from = offset_near(model, in.u16());
        uint64_t to = offset_near(model, in.u16());
        FUZZ_CHECK(ring.slice(from, to) == model.slice(from, to));
        break;
      }
      case 8: {
        uint64_t from = offset_near(model, in.u16());
        uint64_t limit = offset_near(model, in.u16());
        FUZZ_CHECK(ring.next_line_start(from, limit) == model.next_line_start(from, limit));
        break;
      }
      case 9: {  // the replay plan, from anywhere up to the end
        uint64_t from = std::min(offset_near(model, in.u16()), model.end());
        size_t head_len = in.u8();
        size_t tail_lines = in.u8() % 8;
        auto pieces = ring.replay_pieces(from, head_len, tail_lines);
        auto want = model.replay_pieces(from, head_len, tail_lines);
        FUZZ_CHECK(pieces == want);
        held = ring.with_times(std::move(pieces));
        FUZZ_CHECK(held == model.with_times(want));
        held_bytes.clear();
        for (const auto& p : held) held_bytes.push_back(p.copy());
        break;
      }
      case 10: {  // handed over to a program with another capacity
        size_t capacity = capacity_for(in.u8());
        RingState state = ring.export_state();
        FUZZ_CHECK(state == model.export_state());
        ring = Ring::import_state(std::move(state), capacity, block_len);
        model = Model::import_state(model.export_state(), capacity);
        break;
      }
      case 11: {  // a state made up here, its marks in any order and range
        RingState state;
        state.start = uint64_t{in.u16()} << (in.u8() % 40);
        auto bytes = in.bytes(in.u8());
        state.data.assign(bytes.begin(), bytes.end());
        for (size_t n = in.u8() % 8; n > 0; --n) {
          state.boundaries.push_back(state.start + in.u16() % (bytes.size() + 3) - 1);
        }
        for (size_t n = in.u8() % 8; n > 0; --n) {
          state.times.push_back({state.start + in.u16() % (bytes.size() + 3) - 1, in.u16()});
        }
        size_t capacity = capacity_for(in.u8());
        model = Model::import_state(state, capacity);
        ring = Ring::import_state(std::move(state), capacity, block_len);
        break;
      }
    }
    check_same(ring, model);
    for (size_t i = 0; i < held.size(); ++i) FUZZ_CHECK(held[i].copy() == held_bytes[i]);
  }
  return 0;
}
