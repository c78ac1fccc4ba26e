#include "shim/ring.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proto/wire.h"
#include "tests/support/bytes_text.h"

namespace zelvo::ring {
namespace {

using test_support::bytes_of;
using test_support::text_of;

std::string contents(const Ring& r) { return text_of(*r.slice(r.start(), r.end())); }
std::vector<uint64_t> boundaries(const Ring& r) { return {r.boundaries().begin(), r.boundaries().end()}; }

// `count` lines of `width` bytes each, the last byte of every line a line feed.
std::string lines(size_t count, size_t width) {
  std::string line(width - 1, 'x');
  line += '\n';
  std::string out;
  out.reserve(count * width);
  for (size_t i = 0; i < count; ++i) out += line;
  return out;
}

void push_in_chunks(Ring& r, std::string_view s, size_t chunk) {
  for (size_t at = 0; at < s.size(); at += chunk) r.push(bytes_of(s.substr(at, chunk)));
}

struct Range {
  uint64_t lo, hi;
  bool operator==(const Range&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << "[" << r.lo << ", " << r.hi << ")";
  }
};
std::vector<Range> ranges(const std::vector<StreamBytes>& pieces) {
  std::vector<Range> out;
  for (const auto& p : pieces) out.push_back({p.offset(), p.end()});
  return out;
}

TEST(Ring, NewRingIsEmptyWithBoundaryZero) {
  Ring r(65536);
  EXPECT_EQ(r.start(), 0u);
  EXPECT_EQ(r.end(), 0u);
  EXPECT_EQ(boundaries(r), std::vector<uint64_t>{0});
  EXPECT_TRUE(r.times().empty());
  EXPECT_TRUE(r.replay_pieces(0, kReplayHeadLen, kReplayTailLines).empty());
}

// push and push_taking must leave the ring alike; push_taking also returns
// exactly what left.
TEST(Ring, PushEvictsOldestAndPushTakingReturnsIt) {
  struct Case {
    const char* name;
    size_t capacity;
    std::string before, input;
    uint64_t start;
    std::string kept;
    std::optional<std::string> taken;  // always at the start before the push
  };
  const Case cases[] = {
      {"fits", 10, "abc", "de", 0, "abcde", std::nullopt},
      {"fills exactly", 10, "abcd", "efghij", 0, "abcdefghij", std::nullopt},
      {"evicts part of the old", 10, "abcdefgh", "XYZ", 1, "bcdefghXYZ", "a"},
      {"input of exactly the capacity", 10, "abcd", "0123456789", 4, "0123456789", "abcd"},
      {"input longer than the capacity", 4, "ab", "012345", 4, "2345", "ab01"},
      {"capacity zero", 0, "", "abc", 3, "", "abc"},
      {"empty input", 4, "ab", "", 0, "ab", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring plain(c.capacity), taking(c.capacity);
    plain.push(bytes_of(c.before));
    taking.push(bytes_of(c.before));
    uint64_t old_start = taking.start();
    plain.push(bytes_of(c.input));
    auto taken = taking.push_taking(bytes_of(c.input));
    for (const Ring* r : {&plain, &taking}) {
      EXPECT_EQ(r->start(), c.start);
      EXPECT_EQ(contents(*r), c.kept);
      EXPECT_EQ(r->end(), c.before.size() + c.input.size());
    }
    ASSERT_EQ(taken.has_value(), c.taken.has_value());
    if (taken) {
      EXPECT_EQ(taken->offset(), old_start);
      EXPECT_EQ(text_of(taken->copy()), *c.taken);
      EXPECT_EQ(taken->end(), taking.start());
    }
  }
}

// Random pushes and trims against a plain string model, across many block
// ends, blocks dropped and reused, and blocks given back by a trim and
// written again. What the ring shares must read as what it copies, also
// after the ring has moved on. Megabyte strings are compared without
// gtest's diff.
TEST(Ring, MatchesModelAcrossWrapTrimAndRefill) {
  struct Case {
    size_t capacity, max_chunk;
    int pushes;
    size_t block_len;
  };
  for (auto c : {Case{100, 37, 400, 7}, Case{100, 37, 400, kBlockLen},
                 Case{(3 << 20) + 5, 300000, 60, kBlockLen}, Case{(1 << 20) + 5, 300000, 40, 4096}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " in blocks of " << c.block_len);
    std::mt19937 rng(7);
    Ring r(c.capacity, c.block_len);
    std::optional<StreamBytes> held;  // shared some pushes ago
    std::string held_text;
    std::string model, spilled;  // model: everything ever pushed
    for (int i = 0; i < c.pushes; ++i) {
      std::string chunk(std::uniform_int_distribution<size_t>(0, c.max_chunk)(rng), '\0');
      for (auto& ch : chunk) ch = static_cast<char>(rng());
      model += chunk;
      auto taken = r.push_taking(bytes_of(chunk));
      if (taken) {
        ASSERT_EQ(taken->offset(), spilled.size());
        spilled += text_of(taken->copy());
      }
      if (i % 9 == 4) {
        // Trimmed bytes are dropped, not taken: the model moves its start.
        r.trim(std::uniform_int_distribution<size_t>(0, r.size())(rng));
        spilled = model.substr(0, r.start());
      }
      ASSERT_EQ(r.end(), model.size());
      ASSERT_EQ(r.start(), spilled.size());
      ASSERT_LE(r.size(), std::min(model.size(), c.capacity));
      ASSERT_TRUE(contents(r) == model.substr(r.start()));
      // A slice that may cross the wrap point.
      uint64_t from = std::uniform_int_distribution<uint64_t>(r.start(), r.end())(rng);
      uint64_t to = std::uniform_int_distribution<uint64_t>(from, r.end())(rng);
      ASSERT_TRUE(text_of(*r.slice(from, to)) == model.substr(from, to - from));
      ASSERT_TRUE(*r.share(from, to) == StreamBytes(from, *r.slice(from, to)));
      if (held) {
        ASSERT_TRUE(text_of(held->copy()) == held_text);
      }
      if (i % 5 == 0) {
        held = r.share(from, to);
        held_text = model.substr(from, to - from);
      }
    }
    EXPECT_TRUE(spilled == model.substr(0, r.start()));
  }
}

// The process's resident memory, in bytes.
size_t resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS";
  return 0;
}

// Memory that the ring lets go of goes back to the system: a block dropped
// while a replay still holds it once that replay lets go, the rest on a
// trim. Measured as the process's resident memory, with wide margins.
TEST(Ring, DroppedBlocksGoBackToTheSystem) {
  constexpr size_t kMiB = 1 << 20;
  Ring r(32 * kMiB);
  const Bytes old_bytes(32 * kMiB, 'o');
  r.push(old_bytes);
  auto held = r.share(r.start(), r.end());

  // The ring moves on wholly; the replay's bytes stay as they were.
  const Bytes new_bytes(r.capacity(), 'n');
  r.push(new_bytes);
  EXPECT_EQ(r.start(), 32 * kMiB);
  EXPECT_TRUE(held->copy() == old_bytes);

  const size_t holding = resident();
  held.reset();
  const size_t released = resident();
  EXPECT_GT(holding, released + 24 * kMiB) << holding << " then " << released;

  r.trim(kMiB);
  const size_t trimmed = resident();
  EXPECT_GT(released, trimmed + 24 * kMiB) << released << " then " << trimmed;
  EXPECT_EQ(text_of(*r.slice(r.start(), r.end())), std::string(kMiB, 'n'));
}

TEST(Ring, SliceOutsideTheRingIsAbsent) {
  Ring r(8);
  r.push(bytes_of("0123456789"));  // holds [2, 10)
  struct Case {
    uint64_t from, to;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {2, 10, "23456789"}, {5, 5, ""}, {10, 10, ""}, {1, 5, std::nullopt},
      {3, 11, std::nullopt}, {6, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    auto got = r.slice(c.from, c.to);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(text_of(*got), *c.want);
    }
  }
}

TEST(Ring, AddBoundaryKeepsOrderAndRange) {
  Ring r(8);
  r.push(bytes_of("0123456789"));  // holds [2, 10); boundary 0 has left
  EXPECT_TRUE(r.boundaries().empty());
  for (uint64_t b : {1, 4, 4, 3, 10, 11}) r.add_boundary(b);
  EXPECT_EQ(boundaries(r), (std::vector<uint64_t>{4, 10}));  // end itself allowed
}

TEST(Ring, BoundaryFloodKeepsTheOldest) {
  Ring r(1 << 20);
  r.push(Bytes(10000, 'x'));
  for (uint64_t b = 1; b <= kMaxMarks + 10; ++b) r.add_boundary(b);
  ASSERT_EQ(r.boundaries().size(), kMaxMarks);
  EXPECT_EQ(r.boundaries()[0], 0u);
  EXPECT_EQ(r.boundaries()[1], 12u);  // 1..11 went, newest first after the oldest
  EXPECT_EQ(r.boundaries().back(), kMaxMarks + 10);
}

TEST(Ring, TimeMarksKeepOrderAndTheNewest) {
  Ring r(1 << 20);
  r.push(Bytes(10000, 'x'));
  r.add_time_mark(5, 1);
  r.add_time_mark(5, 2);  // not above the newest
  r.add_time_mark(3, 3);
  ASSERT_EQ(r.times().size(), 1u);
  EXPECT_EQ(r.times()[0], (TimeMark{5, 1}));
  for (uint64_t t = 6; t < 6 + kMaxMarks; ++t) r.add_time_mark(t, t);
  ASSERT_EQ(r.times().size(), kMaxMarks);
  EXPECT_EQ(r.times().front().offset, 6u);
}

TEST(Ring, MarksLeaveWithTheirBytes) {
  Ring r(10);
  r.push(bytes_of("0123456789"));
  for (uint64_t at : {2, 5, 8}) {
    r.add_boundary(at);
    r.add_time_mark(at, at * 100);
  }
  r.push(bytes_of("abcde"));  // start 5
  EXPECT_EQ(boundaries(r), (std::vector<uint64_t>{5, 8}));
  ASSERT_EQ(r.times().size(), 2u);
  EXPECT_EQ(r.times()[0].offset, 5u);
  r.add_time_mark(4, 1);  // below the start
  EXPECT_EQ(r.times().size(), 2u);
  EXPECT_TRUE(r.trim(6));  // start 9
  EXPECT_TRUE(r.boundaries().empty());
  EXPECT_TRUE(r.times().empty());
}

TEST(Ring, NextLineStart) {
  Ring r(8);
  r.push(bytes_of("ab\ncd\nef\ngh"));  // holds [3, 11): "cd\nef\ngh"
  struct Case {
    uint64_t from, limit, want;
  };
  const Case cases[] = {
      {3, 11, 6},    // first line feed at 5
      {6, 11, 9},    //
      {9, 11, 9},    // none left: from itself
      {3, 5, 3},     // the line feed lies at the limit, outside
      {2, 11, 2},    // below the start
      {6, 6, 6},     // from at the limit
      {7, 100, 9},   // limit beyond the end
      {11, 12, 11},  // from at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.limit);
    EXPECT_EQ(r.next_line_start(c.from, c.limit), c.want);
  }
}

TEST(Ring, TrimDropsOnceAndRefillsToCapacity) {
  Ring r(10);
  r.push(bytes_of("0123456"));
  EXPECT_FALSE(r.trim(7));
  EXPECT_FALSE(r.trim(100));
  EXPECT_EQ(contents(r), "0123456");
  EXPECT_EQ(boundaries(r), std::vector<uint64_t>{0});

  EXPECT_TRUE(r.trim(3));
  EXPECT_EQ(r.start(), 4u);
  EXPECT_EQ(contents(r), "456");

  EXPECT_TRUE(r.trim(0));
  EXPECT_EQ(r.start(), 7u);
  EXPECT_EQ(r.end(), 7u);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(r.trim(0));

  r.push(bytes_of("abcdefghijkl"));
  EXPECT_EQ(contents(r), "cdefghijkl");  // the full capacity again
  EXPECT_EQ(r.start(), 9u);
}

TEST(Ring, ReplayPiecesShortensLongSegments) {
  // 60,000 lines of 100 bytes, behind a start above 0 and stored across the
  // wrap point of the storage.
  constexpr uint64_t kFiller = 1234567;
  Ring r(6000000);
  r.push(Bytes(kFiller, 'f'));
  push_in_chunks(r, lines(60000, 100), 65536);
  const uint64_t l = r.start();
  ASSERT_EQ(l, kFiller);
  auto pieces = r.replay_pieces(0, kReplayHeadLen, kReplayTailLines);
  ASSERT_EQ(ranges(pieces), (std::vector<Range>{{l, l + 65600}, {l + 1000000, l + 6000000}}));
  // Megabytes: compared without gtest's diff.
  EXPECT_TRUE(text_of(pieces[0].copy()) == lines(656, 100));
  EXPECT_TRUE(text_of(pieces[1].copy()) == lines(50000, 100));

  Ring exact(6000000);
  exact.push(bytes_of(lines(50000, 100)));
  EXPECT_EQ(ranges(exact.replay_pieces(0, kReplayHeadLen, kReplayTailLines)),
            (std::vector<Range>{{0, 5000000}}));
}

// Small limits show each rule of the plan.
TEST(Ring, ReplayPiecesRules) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<uint64_t> boundaries;
    uint64_t from;
    size_t head_len, tail_lines;
    std::vector<Range> want;
  };
  const Case cases[] = {
      // "a\nb\nc\nd\ne\n": the final line feed opens no sixth line.
      {"five lines fit five", "a\nb\nc\nd\ne\n", {}, 0, 1, 5, {{0, 10}}},
      {"an unterminated last line counts", "a\nb\nc\nd\ne\nf", {}, 0, 1, 4, {{0, 2}, {4, 11}}},
      {"head extends to its line's end", "aaaa\nb\nc\nd\ne\n", {}, 0, 2, 2, {{0, 5}, {9, 13}}},
      {"tail begins inside the head", "a\nb\nc\nd\n", {}, 0, 4, 2, {{0, 8}}},
      {"two whole segments merge", "ab\ncd\nef\n", {3}, 0, 100, 100, {{0, 9}}},
      {"each segment shortened on its own",
       "a\nb\nc\nd\n"
       "e\nf\ng\nh\n",
       {8},
       0,
       1,
       1,
       {{0, 2}, {6, 10}, {14, 16}}},
      {"from inside the ring", "a\nb\nc\nd\n", {}, 4, 100, 100, {{4, 8}}},
      {"boundary at from is no cut", "a\nb\nc\nd\ne\nf\n", {4}, 4, 1, 1, {{4, 6}, {10, 12}}},
      {"from at the end", "a\nb\n", {}, 4, 100, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(1 << 16);
    r.push(bytes_of(c.output));
    for (uint64_t b : c.boundaries) r.add_boundary(b);
    auto pieces = r.replay_pieces(c.from, c.head_len, c.tail_lines);
    EXPECT_EQ(ranges(pieces), c.want);
    for (const auto& p : pieces) EXPECT_EQ(text_of(p.copy()), c.output.substr(p.offset(), p.size()));
  }
}

TEST(Ring, ReplayStartsNoLowerThanTheRing) {
  Ring r(4);
  r.push(bytes_of("012345"));
  EXPECT_EQ(ranges(r.replay_pieces(0, kReplayHeadLen, kReplayTailLines)),
            (std::vector<Range>{{2, 6}}));
}

TEST(Ring, TimeMarkPrefix) {
  EXPECT_EQ(text_of(time_mark_prefix(1700000000000)), "\x1b]1337;ZelvoTime=1700000000000\a");
  EXPECT_EQ(time_mark_prefix(1700000000000).size(), 31u);
  EXPECT_EQ(text_of(time_mark_prefix(0)), "\x1b]1337;ZelvoTime=0\a");
}

TEST(Ring, WithTimesSplitsAtMarks) {
  constexpr uint64_t kMs = 1700000000000;
  const std::string prefix = text_of(time_mark_prefix(kMs));
  const std::string out = std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c');
  struct Case {
    const char* name;
    std::vector<uint64_t> marks;
    std::vector<Range> pieces_in;
    std::vector<std::pair<uint64_t, std::string>> want;
  };
  const Case cases[] = {
      {"no marks inside", {5, 300}, {{100, 200}}, {{100, std::string(100, 'b')}}},
      {"mark at the piece start", {100}, {{100, 200}}, {{100 - 31, prefix + std::string(100, 'b')}}},
      {"mark inside", {150}, {{100, 200}},
       {{100, std::string(50, 'b')}, {150 - 31, prefix + std::string(50, 'b')}}},
      {"mark too early for its prefix", {10}, {{0, 100}},
       {{0, std::string(10, 'a')}, {10, std::string(90, 'a')}}},
      {"marks across pieces", {50, 100, 250}, {{0, 100}, {200, 300}},
       {{0, std::string(50, 'a')}, {50 - 31, prefix + std::string(50, 'a')},
        {200, std::string(50, 'c')}, {250 - 31, prefix + std::string(50, 'c')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(1 << 16);
    r.push(bytes_of(out));
    for (uint64_t m : c.marks) r.add_time_mark(m, kMs);
    std::vector<StreamBytes> in;
    for (auto [lo, hi] : c.pieces_in) in.push_back({lo, *r.slice(lo, hi)});
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const auto& p : r.with_times(std::move(in))) got.emplace_back(p.offset(), text_of(p.copy()));
    EXPECT_EQ(got, c.want);
  }
}

// Many marks: every part must start where the previous one ended, the bytes
// must come back in order, and each part after a split carries its own time.
TEST(Ring, WithTimesOverManyMarks) {
  Ring r(1 << 20);
  std::string out = lines(5000, 100);
  r.push(bytes_of(out));
  for (uint64_t m = 1000; m < 401000; m += 100) r.add_time_mark(m, 1000000 + m);
  auto parts = r.with_times({{40050, *r.slice(40050, 60050)}});
  ASSERT_EQ(parts.size(), 201u);
  EXPECT_EQ(parts[0].offset(), 40050u);
  std::string rebuilt;
  for (size_t i = 1; i < parts.size(); ++i) {
    uint64_t mark = 40100 + 100 * (i - 1);
    std::string prefix = text_of(time_mark_prefix(1000000 + mark));
    ASSERT_EQ(parts[i - 1].end(), mark);
    ASSERT_EQ(parts[i].offset(), mark - prefix.size());
    ASSERT_EQ(text_of(parts[i].copy()).substr(0, prefix.size()), prefix);
    rebuilt += text_of(parts[i].copy()).substr(prefix.size());
  }
  EXPECT_EQ(parts.back().end(), 60050u);
  EXPECT_EQ(text_of(parts[0].copy()) + rebuilt, out.substr(40050, 20000));
}

TEST(Ring, ExportImportRoundTripAfterWrap) {
  Ring r(1000);
  std::mt19937 rng(3);
  for (int i = 0; i < 50; ++i) {
    std::string chunk(std::uniform_int_distribution<size_t>(6, 90)(rng), 'a' + i % 26);
    chunk.back() = '\n';
    r.push(bytes_of(chunk));
    r.add_boundary(r.end() - 3);
    r.add_time_mark(r.end() - 5, 1000 + i);
  }
  ASSERT_GT(r.start(), 0u);
  RingState state = r.export_state();
  EXPECT_EQ(state.start, r.start());
  EXPECT_EQ(text_of(state.data), contents(r));

  auto encoded = to_bytes(state);
  ASSERT_TRUE(encoded);
  auto decoded = from_bytes<RingState>(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, state);

  Ring back = Ring::import_state(std::move(*decoded), 1000);
  EXPECT_EQ(back.export_state(), state);
  // Both carry on alike, the imported one growing its storage as it fills.
  for (Ring* x : {&r, &back}) x->push(bytes_of(std::string(700, 'z')));
  EXPECT_EQ(back.export_state(), r.export_state());
  EXPECT_EQ(back.with_times(back.replay_pieces(0, 100, 3)), r.with_times(r.replay_pieces(0, 100, 3)));
}

TEST(Ring, RingStateEncoding) {
  RingState s{300, bytes_of("ab"), {300, 301}, {{301, 7}}};
  auto encoded = to_bytes(s);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, (Bytes{0xac, 0x02, 2, 'a', 'b', 2, 0xac, 0x02, 0xad, 0x02, 1, 0xad, 0x02, 7}));
}

TEST(Ring, ImportRules) {
  struct Case {
    const char* name;
    RingState state;
    size_t capacity;
    RingState want;
  };
  const Case cases[] = {
      {"start 0 without boundaries gets [0]", {0, bytes_of("abc"), {}, {}}, 100, {0, bytes_of("abc"), {0}, {}}},
      {"start above 0 keeps none", {5, bytes_of("abc"), {}, {}}, 100, {5, bytes_of("abc"), {}, {}}},
      {"smaller capacity keeps the newest bytes",
       {10, bytes_of("0123456789"), {10, 14, 17}, {{12, 1}, {16, 2}, {18, 3}}},
       4,
       {16, bytes_of("6789"), {17}, {{16, 2}, {18, 3}}}},
      {"out-of-order and out-of-range marks are dropped",
       {10, bytes_of("0123456789"), {9, 12, 11, 15, 21}, {{9, 1}, {14, 2}, {13, 3}, {30, 4}}},
       100,
       {10, bytes_of("0123456789"), {12, 15}, {{14, 2}}}},
      // Offsets that would wrap past 2^64 (or come near it) cannot come from
      // a real predecessor: such a state is taken as a new ring.
      {"an end past 2^64 gives a new ring",
       {UINT64_MAX - 3, bytes_of("0123456789"), {UINT64_MAX - 2}, {{UINT64_MAX - 1, 1}}},
       100,
       {0, {}, {0}, {}}},
      {"an end past the largest kept gives a new ring",
       {kMaxImportEnd - 3, bytes_of("0123"), {}, {}}, 100, {0, {}, {0}, {}}},
      {"an end at the largest kept is taken",
       {kMaxImportEnd - 4, bytes_of("0123"), {kMaxImportEnd}, {}},
       100,
       {kMaxImportEnd - 4, bytes_of("0123"), {kMaxImportEnd}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r = Ring::import_state(c.state, c.capacity);
    EXPECT_EQ(r.export_state(), c.want);
    EXPECT_EQ(r.capacity(), c.capacity);
  }
}

}  // namespace
}  // namespace zelvo::ring
