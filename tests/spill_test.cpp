#include "shim/spill.h"
#include "tests/support/parked_write.h"
#include "tests/support/wait.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/paths.h"
#include "shim/log.h"

namespace zelvo::spill {

using test_support::eventually;
using test_support::ParkedWrite;
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uint64_t M = kSpillChunkLen;

// Output bytes as a function of their stream offset, so a byte read back at
// the wrong place is noticed.
uint8_t byte_at(uint64_t offset) {
  return static_cast<uint8_t>((offset ^ (offset >> 8) ^ (offset >> 16) ^ (offset >> 24)) * 31 + 7);
}
Bytes output(uint64_t offset, size_t len) {
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = byte_at(offset + i);
  return out;
}

std::string chunk_name(uint64_t offset, const char* extension = "chunk") {
  return fmt::format("{:020}.{}", offset, extension);
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// (offset, length, on disk) of each listed piece.
struct Listed {
  uint64_t offset;
  uint64_t len;
  bool disk;
  bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "(" << l.offset << ", " << l.len << (l.disk ? ", disk)" : ", memory)");
}
std::vector<Listed> listing(const Spill& spill, uint64_t until = UINT64_MAX) {
  std::vector<Listed> out;
  for (const Piece& p : spill.pieces(until)) {
    if (const auto* d = p.get<Piece::Disk>()) out.push_back({d->offset, d->len, true});
    if (const auto* m = p.get<Piece::Memory>()) out.push_back({m->offset(), m->size(), false});
  }
  return out;
}
bool all_written(const Spill& spill, size_t chunks) {
  auto l = listing(spill);
  size_t disk = 0;
  for (const Listed& p : l) disk += p.disk;
  return disk == chunks && (l.size() == disk || (l.size() == disk + 1 && l.back().len < M));
}

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelvo-spill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    for (auto& s : spills_) s->destroy();
    for (auto& s : spills_) EXPECT_TRUE(writer_ended(s.get()));
    fs::remove_all(base_);
  }

  // The fixture owns every spill; tests use plain pointers, so the writer's
  // reference is the only other one.
  Spill* make(uint64_t limit = 64 * M, std::string_view id = "s1") {
    auto spill = Spill::create(SpillConfig{base_, limit}, id);
    EXPECT_TRUE(spill.ok()) << spill.error().to_string();
    if (!spill) return nullptr;
    return keep(*spill);
  }
  Spill* keep(std::shared_ptr<Spill> s) {
    spills_.push_back(s);
    return s.get();
  }
  // The writer lets go of its reference when it ends.
  bool writer_ended(const Spill* s) {
    for (const auto& held : spills_) {
      if (held.get() == s) return eventually([&] { return held.use_count() == 1; });
    }
    return false;
  }

  fs::path base_;
  std::vector<std::shared_ptr<Spill>> spills_;
};

TEST_F(SpillTest, CreateStartsOverInAPrivateDirectory) {
  fs::create_directories(base_ / "s1");
  std::ofstream(base_ / "s1" / chunk_name(0)) << "stale";
  ::chmod(base_.c_str(), 0755);

  auto spill = make(0);
  ASSERT_TRUE(spill);
  EXPECT_EQ(spill->dir(), base_ / "s1");
  EXPECT_TRUE(files_in(spill->dir()).empty());
  EXPECT_EQ(fs::status(base_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(spill->dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(spill->limit(), M);

  EXPECT_TRUE(eventually([] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm == "spill-writer") return true;
    }
    return false;
  }));

  auto other = make(0, "s2");
  ASSERT_TRUE(other);
  Key zero{};
  EXPECT_NE(spill->export_state().key, zero);
  EXPECT_NE(spill->export_state().key, other->export_state().key);
}

TEST_F(SpillTest, CreateFailsWhenTheBaseIsNoDirectory) {
  fs::path file = base_ / "file";
  std::ofstream(file) << "x";
  auto spill = Spill::create(SpillConfig{file, M}, "s1");
  ASSERT_FALSE(spill.ok());
  EXPECT_EQ(spill.error().to_string(), paths::ensure_private_dir(file).error().to_string());
}

TEST_F(SpillTest, AppendCutsFullChunksAndKeepsTheRestPending) {
  const uint64_t total = 3 * M + 10;
  const Bytes data = output(0, total);
  // However the bytes arrive, the chunks fall at the same offsets.
  for (size_t slice : {size_t{total}, size_t{65536}, size_t{1000003}}) {
    SCOPED_TRACE(slice);
    auto spill = make();
    ASSERT_TRUE(spill);
    for (size_t at = 0; at < total; at += slice) {
      spill->append(at, std::span(data).subspan(at, std::min<size_t>(slice, total - at)));
    }
    auto export_ = spill->export_state();
    std::vector<std::pair<uint64_t, uint64_t>> cut = export_.chunks;
    for (const auto& q : export_.queue) cut.emplace_back(q.offset(), q.size());
    EXPECT_EQ(cut, (std::vector<std::pair<uint64_t, uint64_t>>{{0, M}, {M, M}, {2 * M, M}}));
    EXPECT_EQ(export_.pending_offset, 3 * M);
    EXPECT_EQ(export_.pending, output(3 * M, 10));

    ASSERT_TRUE(eventually([&] { return all_written(*spill, 3); }));
    EXPECT_EQ(listing(*spill), (std::vector<Listed>{
                                   {0, M, true}, {M, M, true}, {2 * M, M, true}, {3 * M, 10, false}}));
    EXPECT_EQ(files_in(spill->dir()),
              (std::set<std::string>{chunk_name(0), chunk_name(M), chunk_name(2 * M)}));
    for (const Piece& p : spill->pieces(UINT64_MAX)) {
      auto read = spill->read(p, UINT64_MAX);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->offset(), p.offset());
      EXPECT_TRUE(read->copy() == output(p.offset(), read->size()));
    }
    struct stat st {};
    ASSERT_EQ(::stat((spill->dir() / chunk_name(M)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(M + 16));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(SpillTest, AGapClosesThePendingRunAsAShortChunk) {
  auto spill = make();
  ASSERT_TRUE(spill);
  spill->append(0, output(0, 100));
  spill->append(100, output(100, 20));   // continues the run
  spill->append(5000, output(5000, 50));  // does not
  ASSERT_TRUE(eventually([&] { return all_written(*spill, 1); }));
  EXPECT_EQ(listing(*spill), (std::vector<Listed>{{0, 120, true}, {5000, 50, false}}));
  EXPECT_EQ(fs::file_size(spill->dir() / chunk_name(0)), 120u + 16);
  auto read = spill->read(Piece::Disk{0, 120}, UINT64_MAX);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->copy(), output(0, 120));
}

TEST_F(SpillTest, EmptyAppendsAndAppendsAfterDestroyChangeNothing) {
  auto spill = make();
  ASSERT_TRUE(spill);
  spill->append(0, {});
  EXPECT_TRUE(spill->pieces(UINT64_MAX).empty());

  spill->append(0, output(0, M + 5));
  spill->destroy();
  EXPECT_TRUE(spill->pieces(UINT64_MAX).empty());
  spill->append(M + 5, output(M + 5, M));
  EXPECT_TRUE(spill->pieces(UINT64_MAX).empty());
  EXPECT_FALSE(fs::exists(spill->dir()));
  EXPECT_TRUE(writer_ended(spill));
  EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(SpillTest, TheLimitEvictsTheOldestChunkFiles) {
  struct Case {
    uint64_t configured;
    uint64_t kept_chunks;
  };
  for (Case c : {Case{0, 1}, Case{M - 1, 1}, Case{3 * M, 3}}) {
    SCOPED_TRACE(c.configured);
    auto spill = make(c.configured, fmt::format("limit{}", c.configured));
    ASSERT_TRUE(spill);
    for (uint64_t i = 0; i < 4; ++i) {
      spill->append(i * M, output(i * M, M));
      ASSERT_TRUE(eventually([&] {
        auto l = listing(*spill);
        return !l.empty() && l.back() == Listed{i * M, M, true};
      }));
      std::set<std::string> expected;
      std::vector<Listed> index;
      for (uint64_t j = i + 1 > c.kept_chunks ? i + 1 - c.kept_chunks : 0; j <= i; ++j) {
        expected.insert(chunk_name(j * M));
        index.push_back({j * M, M, true});
      }
      EXPECT_EQ(files_in(spill->dir()), expected) << "after chunk " << i;
      EXPECT_EQ(listing(*spill), index);
    }
  }
}

TEST_F(SpillTest, ReadGivesNothingForAChunkThatIsNotTheListedOne) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> damage;
    Piece::Disk piece;
  };
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, {M, M}},
      {"evicted after listing", [](const fs::path& dir) { fs::remove(dir / chunk_name(M)); }, {M, M}},
      {"moved to another offset",
       [](const fs::path& dir) { fs::rename(dir / chunk_name(0), dir / chunk_name(M)); },
       {M, M}},
      {"altered",
       [](const fs::path& dir) {
         std::fstream f(dir / chunk_name(M), std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(12345);
         char b = static_cast<char>(f.get());
         f.seekp(12345);
         f.put(static_cast<char>(b ^ 0x01));
       },
       {M, M}},
      {"listed with another length", [](const fs::path&) {}, {M, M - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto spill = make(64 * M, fmt::format("case{}", &c - cases));
    ASSERT_TRUE(spill);
    spill->append(0, output(0, 2 * M));
    ASSERT_TRUE(eventually([&] { return all_written(*spill, 2); }));
    c.damage(spill->dir());
    auto read = spill->read(c.piece, UINT64_MAX);
    if (std::string_view(c.what) == "intact") {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->copy(), output(M, M));
    } else {
      EXPECT_FALSE(read);
    }
  }
}

TEST_F(SpillTest, ReadAndPiecesStopAtUntil) {
  auto spill = make();
  ASSERT_TRUE(spill);
  spill->append(0, output(0, M + 100));
  ASSERT_TRUE(eventually([&] { return all_written(*spill, 1); }));
  // A ring start equal to a piece's offset leaves that piece out.
  EXPECT_EQ(listing(*spill, M), (std::vector<Listed>{{0, M, true}}));
  EXPECT_EQ(listing(*spill, M + 1), (std::vector<Listed>{{0, M, true}, {M, 100, false}}));
  EXPECT_TRUE(listing(*spill, 0).empty());

  struct Case {
    Piece piece;
    uint64_t until;
    size_t len;
  };
  const Case cases[] = {
      {Piece::Disk{0, M}, 1000, 1000},
      {Piece::Disk{0, M}, 0, 0},
      {Piece::Disk{0, M}, UINT64_MAX, M},
      {Piece::Memory{M, output(M, 100)}, M + 30, 30},
      {Piece::Memory{M, output(M, 100)}, M, 0},
      {Piece::Memory{M, output(M, 100)}, 5, 0},
      {Piece::Memory{M, output(M, 100)}, 2 * M, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("piece at {} until {}", c.piece.offset(), c.until));
    auto read = spill->read(c.piece, c.until);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->offset(), c.piece.offset());
    EXPECT_EQ(read->copy(), output(c.piece.offset(), c.len));
  }
}

TEST_F(SpillTest, AChunkFileDecryptsWithItsOffsetAsNonceAndAssociatedData) {
  auto spill = make();
  ASSERT_TRUE(spill);
  const uint64_t offset = 0x1122334455;
  spill->append(offset, output(offset, M));
  ASSERT_TRUE(eventually([&] { return all_written(*spill, 1); }));

  Bytes sealed = file_bytes(spill->dir() / "00000000073588229205.chunk");
  ASSERT_EQ(sealed.size(), M + 16);
  const uint8_t nonce[12] = {0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t ad[8] = {0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0};
  Key key = spill->export_state().key;
  ASSERT_GE(sodium_init(), 0);
  Bytes plain(M);
  unsigned long long plain_len = 0;
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr,
                                                      sealed.data(), sealed.size(), ad, sizeof ad,
                                                      nonce, key.data()),
            0);
  EXPECT_EQ(plain_len, M);
  EXPECT_TRUE(plain == output(offset, M));
}

// Pins the library to the construction the chunk files use (RFC 8439 AEAD), with
// a nonce whose first four bytes differ from its last eight.
TEST(SpillCipher, LibsodiumMatchesTheRfc8439AeadVector) {
  ASSERT_GE(sodium_init(), 0);
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const uint8_t nonce[12] = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const uint8_t ad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Bytes expected_ciphertext = {
      0xd3, 0x1a, 0x8d, 0x34, 0x64, 0x8e, 0x60, 0xdb, 0x7b, 0x86, 0xaf, 0xbc, 0x53, 0xef, 0x7e,
      0xc2, 0xa4, 0xad, 0xed, 0x51, 0x29, 0x6e, 0x08, 0xfe, 0xa9, 0xe2, 0xb5, 0xa7, 0x36, 0xee,
      0x62, 0xd6, 0x3d, 0xbe, 0xa4, 0x5e, 0x8c, 0xa9, 0x67, 0x12, 0x82, 0xfa, 0xfb, 0x69, 0xda,
      0x92, 0x72, 0x8b, 0x1a, 0x71, 0xde, 0x0a, 0x9e, 0x06, 0x0b, 0x29, 0x05, 0xd6, 0xa5, 0xb6,
      0x7e, 0xcd, 0x3b, 0x36, 0x92, 0xdd, 0xbd, 0x7f, 0x2d, 0x77, 0x8b, 0x8c, 0x98, 0x03, 0xae,
      0xe3, 0x28, 0x09, 0x1b, 0x58, 0xfa, 0xb3, 0x24, 0xe4, 0xfa, 0xd6, 0x75, 0x94, 0x55, 0x85,
      0x80, 0x8b, 0x48, 0x31, 0xd7, 0xbc, 0x3f, 0xf4, 0xde, 0xf0, 0x8e, 0x4b, 0x7a, 0x9d, 0xe5,
      0x76, 0xd2, 0x65, 0x86, 0xce, 0xc6, 0x4b, 0x61, 0x16};
  const Bytes expected_tag = {0x1a, 0xe1, 0x0b, 0x59, 0x4f, 0x09, 0xe2, 0x6a,
                              0x7e, 0x90, 0x2e, 0xcb, 0xd0, 0x60, 0x06, 0x91};

  Bytes sealed(text.size() + 16);
  unsigned long long sealed_len = 0;
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(
                sealed.data(), &sealed_len, reinterpret_cast<const uint8_t*>(text.data()),
                text.size(), ad, sizeof ad, nullptr, nonce, key),
            0);
  ASSERT_EQ(sealed_len, sealed.size());
  EXPECT_EQ(Bytes(sealed.begin(), sealed.end() - 16), expected_ciphertext);
  EXPECT_EQ(Bytes(sealed.end() - 16, sealed.end()), expected_tag);
}

TEST_F(SpillTest, AFailedWriteIsLoggedAndLeavesAGap) {
  log::install(std::nullopt);
  auto spill = make();
  ASSERT_TRUE(spill);
  fs::create_directory(spill->dir() / chunk_name(0, "tmp"));  // the chunk cannot be created

  ::testing::internal::CaptureStderr();
  spill->append(0, output(0, 2 * M));
  bool written = eventually([&] { return all_written(*spill, 1); });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written);

  EXPECT_EQ(listing(*spill), (std::vector<Listed>{{M, M, true}}));
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       " WARN zelvo_shim::spill: couldn't spill output to disk: create {}: Is a "
                       "directory (os error 21)\n",
                       (spill->dir() / chunk_name(0, "tmp")).string())));
}

TEST_F(SpillTest, DestroyDuringAWriteRecordsAndReportsNothing) {
  log::install(std::nullopt);
  auto spill = make();
  ASSERT_TRUE(spill);
  ParkedWrite parked(spill->dir() / chunk_name(0, "tmp"));

  ::testing::internal::CaptureStderr();
  spill->append(0, output(0, M));
  bool writing = parked.wait_for_writer();
  EXPECT_EQ(listing(*spill), (std::vector<Listed>{{0, M, false}}));  // still listed while written
  spill->destroy();
  bool finished = parked.drain();  // the write completes; its rename fails
  bool ended = writer_ended(spill);
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(writing);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(ended);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(spill->pieces(UINT64_MAX).empty());
  EXPECT_FALSE(fs::exists(spill->dir()));
  EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(SpillTest, AFrozenSpillKeepsEveryFileACopyListsUntilThawed) {
  auto spill = make(M);  // room for one chunk file
  ASSERT_TRUE(spill);
  spill->append(0, output(0, M));
  ASSERT_TRUE(eventually([&] { return all_written(*spill, 1); }));
  // A hand-over freezes the spill and copies it while the writer is in the
  // middle of the next chunk.
  ParkedWrite parked(spill->dir() / chunk_name(M, "tmp"));
  spill->append(M, output(M, 2 * M));
  ASSERT_TRUE(parked.wait_for_writer());
  spill->freeze();
  const SpillHandoff copy = spill->export_state();
  EXPECT_EQ(copy.chunks, (std::vector<std::pair<uint64_t, uint64_t>>{{0, M}}));
  ASSERT_EQ(copy.queue.size(), 2u);

  // The chunk under way is finished and recorded; the file the copy lists
  // stays, however far past the limit, and the next chunk waits.
  ASSERT_TRUE(parked.drain());
  const std::vector<Listed> frozen{{0, M, true}, {M, M, true}, {2 * M, M, false}};
  EXPECT_TRUE(eventually([&] { return listing(*spill) == frozen; }))
      << testing::PrintToString(listing(*spill));
  EXPECT_EQ(files_in(spill->dir()), (std::set<std::string>{chunk_name(0), chunk_name(M)}));

  // The hand-over failed: the spill goes on here, within its limit again.
  spill->thaw();
  EXPECT_TRUE(eventually([&] { return listing(*spill) == std::vector<Listed>{{2 * M, M, true}}; }))
      << testing::PrintToString(listing(*spill));
  EXPECT_EQ(files_in(spill->dir()), std::set<std::string>{chunk_name(2 * M)});
  auto read = spill->read(spill->pieces(UINT64_MAX).front(), UINT64_MAX);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->copy() == output(2 * M, M));
}

TEST_F(SpillTest, AHandedOverSpillWritesTheQueuedPiecesWithTheSameKey) {
  auto old = make(5 * M);
  ASSERT_TRUE(old);
  old->append(0, output(0, M));
  ASSERT_TRUE(eventually([&] { return all_written(*old, 1); }));
  // The old writer is caught in the middle of the second chunk, as an exec
  // would catch it.
  auto parked = std::make_unique<ParkedWrite>(old->dir() / chunk_name(M, "tmp"));
  old->append(M, output(M, 2 * M + 10));
  ASSERT_TRUE(parked->wait_for_writer());

  auto encoded = to_bytes(old->export_state());
  ASSERT_TRUE(encoded.ok());
  auto state = from_bytes<SpillHandoff>(*encoded);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, old->export_state());
  EXPECT_EQ(state->chunks, (std::vector<std::pair<uint64_t, uint64_t>>{{0, M}}));
  ASSERT_EQ(state->queue.size(), 2u);
  EXPECT_EQ(state->queue[0].offset(), M);
  EXPECT_EQ(state->queue[1].offset(), 2 * M);
  EXPECT_EQ(state->pending_offset, 3 * M);
  // The key follows the directory as 32 bytes without a length.
  const std::string dir = old->dir().string();
  ASSERT_LT(dir.size(), 128u);
  ASSERT_GE(encoded->size(), 1 + dir.size() + 32);
  EXPECT_TRUE(std::equal(state->key.begin(), state->key.end(), encoded->begin() + 1 + dir.size()));

  // What an exec leaves of the interrupted write is a stale temporary file;
  // this one is the pipe holding the old writer, so it goes.
  fs::remove(old->dir() / chunk_name(M, "tmp"));
  auto adopted = Spill::import_state(*state);
  ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
  auto next = keep(*adopted);
  EXPECT_EQ(next->dir(), old->dir());
  EXPECT_EQ(next->limit(), 5 * M);

  next->append(3 * M + 10, output(3 * M + 10, M - 10));
  ASSERT_TRUE(eventually([&] { return all_written(*next, 4); }));
  EXPECT_EQ(files_in(next->dir()), (std::set<std::string>{chunk_name(0), chunk_name(M),
                                                          chunk_name(2 * M), chunk_name(3 * M)}));
  for (const Piece& p : next->pieces(UINT64_MAX)) {
    auto read = next->read(p, UINT64_MAX);  // chunk 0 was written by the old writer
    ASSERT_TRUE(read) << p.offset();
    EXPECT_TRUE(read->copy() == output(p.offset(), M)) << p.offset();
  }

  // Release the old writer: it finds its spill destroyed and ends quietly.
  next->destroy();
  old->destroy();
  EXPECT_TRUE(parked->drain());
  EXPECT_TRUE(writer_ended(old));
}

}  // namespace
}  // namespace zelvo::spill
