// The hand-over state file: a round trip of every field, the older format,
// and how malformed files are reported.
#include "shim/handoff_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shim/ring.h"
#include "tests/support/bytes_text.h"

using namespace zelvo;
using namespace zelvo::handoff;
using test_support::bytes_of;

namespace {

// Sets every field, including each optional one, to a value different from its default, so a round
// trip that drops or swaps any field fails the comparison.
HandoffState full_state() {
  HandoffState s;
  s.format = 2;
  s.info.id = "s1";
  s.info.name = "work";
  s.info.title = "vim";
  s.info.cwd = "/home/u";
  s.info.command = {"/bin/sh", "-l"};
  s.info.pid = 4242;
  s.info.foreground = "vim";
  s.info.state = SessionState::Exited{std::nullopt, 9, 77};
  s.info.created_ms = 1;
  s.info.last_output_ms = 2;
  s.info.last_input_ms = 3;
  s.info.size = Size{132, 43};
  s.info.clients = {{"a", "term", false}, {"b", "web", true}};
  s.info.meta = {{"size_policy", "smallest"}};
  s.info.start = 1000;
  s.info.end = 1010;
  s.info.alt_screen = true;
  s.ring = {1000, bytes_of("0123456789"), {1001, 1004}, {{1002, 555}}};
  s.hooks = {{"InitShell", 1001, bytes_of("\x1bP$d00\x1b\\")}, {"Bootstrapped", 1003, bytes_of("b")}};
  s.pending_header = StreamBytes(1008, bytes_of("prompt"));
  s.headers = {{10, 20, 30, bytes_of("pe")}, {40, 50, 60, bytes_of("pe2")}};
  s.screen = {43, 132, true, bytes_of("\x1b[H\x1b[2Jhi")};
  s.next_client_id = 17;
  spill::SpillHandoff sp;
  sp.dir = "/run/spill/s1";
  // A counting pattern, so a key whose bytes are reordered or truncated does not compare equal.
  for (size_t i = 0; i < sp.key.size(); ++i) sp.key[i] = static_cast<uint8_t>(i * 7);
  sp.limit = 8 << 20;
  sp.chunks = {{0, 1 << 20}, {1 << 20, 1 << 20}};
  sp.queue = {{2 << 20, bytes_of("queued")}};
  sp.pending_offset = (2 << 20) + 6;
  sp.pending = bytes_of("pend");
  s.spill = std::move(sp);
  return s;
}

Bytes encoded(const HandoffState& s) {
  auto out = encode(s);
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  // On failure it flags the test and returns an empty file, so later checks still run against a
  // known value.
  return out.ok() ? *out : Bytes{};
}

template <class T>
size_t size_of(const T& value) {
  // Dereferences the size without a check, so it is only for values the encoder accepts.
  return *encoded_size(value);
}

// Where the screen begins in the encoding of `s`.
size_t screen_at(const HandoffState& s) {
  return size_of(s.format) + size_of(s.info) + size_of(s.ring) + size_of(s.hooks) +
         size_of(s.pending_header) + size_of(s.headers);
}

std::string decode_error(const Bytes& file) {
  auto state = decode(file);
  // Maps success to the text "decoded" so that good and bad files compare as one string per case.
  return state.ok() ? "decoded" : state.error().to_string();
}

}  // namespace

TEST(HandoffState, RoundTripReproducesEveryField) {
  HandoffState full = full_state();
  auto back = decode(encoded(full));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, full);

  // With the optionals empty and the state Running, the none tags and a second variant of the
  // state also round-trip.
  HandoffState sparse = full_state();
  sparse.pending_header.reset();
  sparse.spill.reset();
  sparse.info.name.reset();
  sparse.info.state = SessionState::Running{};
  back = decode(encoded(sparse));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, sparse);
}

TEST(HandoffState, WrittenAsFormatTwoWithNothingAfterTheValue) {
  HandoffState s = full_state();
  s.format = 7;  // whatever the field holds, the writer puts 2
  Bytes file = encoded(s);
  ASSERT_FALSE(file.empty());
  // Format 2 is a one-byte varint, so the first byte of the file is the format.
  EXPECT_EQ(file[0], 0x02);
  // The file is exactly as long as the encoded struct, so nothing follows the value.
  EXPECT_EQ(file.size(), size_of(static_cast<HandoffState&>(s)));
}

namespace {

// The shapes the state had when "bytes at an offset" were plain pairs: what
// an older program writes and a newer one must read, byte for byte.
struct PairSpill {
  std::filesystem::path dir;
  spill::Key key{};
  uint64_t limit = 0;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  std::vector<std::pair<uint64_t, Bytes>> queue;
  uint64_t pending_offset = 0;
  Bytes pending;
  WIRE_FIELDS(dir, key, limit, chunks, queue, pending_offset, pending)
};
// WIRE_FIELDS fixes the encoding order, so these shapes must list their fields in the same order
// as the current state types to stay byte-compatible.
struct PairStateV1 {
  uint32_t format = 1;
  SessionInfo info;
  ring::RingState ring;
  std::vector<session::StoredHook> hooks;
  std::optional<std::pair<uint64_t, Bytes>> pending_header;
  std::vector<session::BlockHeader> headers;
  ScreenState screen;
  uint64_t next_client_id = 1;
  WIRE_FIELDS(format, info, ring, hooks, pending_header, headers, screen, next_client_id)
};
// Format 2 is format 1 with the spill appended as a ninth field.
struct PairState : PairStateV1 {
  std::optional<PairSpill> spill;
  WIRE_FIELDS(format, info, ring, hooks, pending_header, headers, screen, next_client_id, spill)
};

// copy() flattens however many runs the bytes span into one contiguous Bytes.
std::pair<uint64_t, Bytes> as_pair(const StreamBytes& b) { return {b.offset(), b.copy()}; }

PairState as_pairs(const HandoffState& s) {
  PairState p;
  p.format = s.format;
  p.info = s.info;
  p.ring = s.ring;
  p.hooks = s.hooks;
  if (s.pending_header) p.pending_header = as_pair(*s.pending_header);
  p.headers = s.headers;
  p.screen = s.screen;
  p.next_client_id = s.next_client_id;
  if (s.spill) {
    const auto& sp = *s.spill;
    PairSpill& o = p.spill.emplace();
    // The queue is left empty in the brace list because its elements need converting one by one
    // below.
    o = {sp.dir, sp.key, sp.limit, sp.chunks, {}, sp.pending_offset, sp.pending};
    for (const auto& q : sp.queue) o.queue.push_back(as_pair(q));
  }
  return p;
}

}  // namespace

// Bytes held in several runs (as when shared from the ring) encode as one
// byte vector, exactly as the pairs did, in both formats and both ways.
TEST(HandoffState, BytesAtAnOffsetEncodeAsThePairsTheyReplace) {
  HandoffState s = full_state();
  ring::Ring ring(64, 3);
  ring.push(bytes_of("..prompt$ and more"));
  s.pending_header = *ring.share(2, 9);
  s.spill->queue.push_back(*ring.share(4, 17));
  s.spill->queue.push_back(StreamBytes(99, {}));
  // More than one run is required, or the test would not exercise flattening at all.
  ASSERT_GT(s.pending_header->runs().size(), 1u);

  const PairState old = as_pairs(s);
  // The format-1 prefix already matches byte for byte, before the spill is considered.
  EXPECT_EQ(*to_bytes(static_cast<const HandoffStateV1&>(s)),
            *to_bytes(static_cast<const PairStateV1&>(old)));
  const Bytes file = *to_bytes(old);
  EXPECT_EQ(encoded(s), file);
  auto back = decode(file);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // The decoded bytes come back in a different run layout from s, yet compare equal, so equality
  // goes by offset and content rather than by how runs are split.
  EXPECT_EQ(*back, s);
}

TEST(HandoffState, FormatOneDecodesWithoutASpill) {
  // Copying into HandoffStateV1 drops the spill.
  HandoffStateV1 v1 = full_state();
  v1.format = 1;
  auto file = to_bytes(v1);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)[0], 0x01);
  auto back = decode(*file);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Only the format-1 part is compared, because the decoded value is a full HandoffState.
  EXPECT_EQ(static_cast<const HandoffStateV1&>(*back), v1);
  EXPECT_FALSE(back->spill);
}

TEST(HandoffState, ASpillDirectoryThatIsNotUtf8CannotBeWritten) {
  HandoffState s = full_state();
  s.spill->dir = std::string("/tmp/\xff\xfe");
  auto out = encode(s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "Serde Serialization Error");
}

TEST(HandoffState, MalformedFiles) {
  HandoffState plain = full_state();
  plain.spill.reset();
  plain.pending_header.reset();
  plain.hooks = {{"InitShell", 1001, bytes_of("x")}};
  // 65535 is 0x7F + (0x7F << 7) + (3 << 14), a 3-byte varint. Changing the last byte to 4 gives
  // 81919, which a 16-bit field rejects.
  plain.screen.rows = 65535;  // FF FF 03
  const Bytes good = encoded(plain);
  const size_t screen = screen_at(plain);
  const size_t alt_screen = screen + size_of(plain.screen.rows) + size_of(plain.screen.cols);
  // With pending_header reset, its encoding is just the one tag byte, right before the headers.
  const size_t pending_tag = screen - size_of(plain.headers) - 1;
  // The hook list: count, then the name's length and its first byte.
  const size_t hook_name = size_of(plain.format) + size_of(plain.info) + size_of(plain.ring) + 2;

  auto patched = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b.at(at) = value;
    return b;
  };
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0xde, 0xad});

  const std::string fmt = "decode the format: ";
  const std::string dec = "decode: ";
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  } cases[] = {
      {"empty", {}, fmt + kErrEnd},
      {"format alone", {0x02}, dec + kErrEnd},
      {"format 3", {0x03, 0x00}, "handoff format 3 (this program reads 1 and 2)"},
      {"format 128", {0x80, 0x01}, "handoff format 128 (this program reads 1 and 2)"},
      {"format 0", {0x00}, "handoff format 0 (this program reads 1 and 2)"},
      {"format varint too long", {0xff, 0xff, 0xff, 0xff, 0x10}, fmt + kErrVarint},
      {"format varint cut", {0x82}, fmt + kErrEnd},
      {"alt_screen 2", patched(alt_screen, 2), dec + kErrBool},
      {"rows above 65535", patched(screen + 2, 4), dec + kErrVarint},
      {"pending_header tag 2", patched(pending_tag, 2), dec + kErrOption},
      {"spill tag 2", patched(good.size() - 1, 2), dec + kErrOption},
      {"hook name not UTF-8", patched(hook_name, 0xff), dec + kErrUtf8},
      {"cut short", Bytes(good.begin(), good.end() - 1), dec + kErrEnd},
      {"format 1 cut at its end", patched(0, 1), "decoded"},  // no field 9 to read
      {"bytes after the value", trailing, "decoded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.file), c.error) << c.what;
  }
  // The untouched file reads back, and so does the one with bytes after it.
  EXPECT_EQ(*decode(trailing), *decode(good));
}
