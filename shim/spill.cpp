#include "shim/spill.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "proto/paths.h"
#include "shim/fd.h"
#include "shim/log.h"
#include "shim/thread.h"
#include "term/check.h"

namespace zelvo::spill {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTagLen = crypto_aead_chacha20poly1305_ietf_ABYTES;
static_assert(kTagLen == 16);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<Key>);

// Nonce and associated data both carry the chunk's offset, so a chunk file
// renamed to another offset fails to authenticate.
struct ChunkBinding {
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};  // offset LE, 4 zeros
  std::array<uint8_t, 8> ad{};                                               // offset LE
};
static_assert(std::tuple_size_v<decltype(ChunkBinding::nonce)> == 12);

ChunkBinding bind_to(uint64_t offset) {
  ChunkBinding b;
  for (size_t i = 0; i < b.ad.size(); ++i) b.ad[i] = static_cast<uint8_t>(offset >> (8 * i));
  std::copy(b.ad.begin(), b.ad.end(), b.nonce.begin());
  return b;
}

fs::path chunk_path(const fs::path& dir, uint64_t offset, std::string_view extension) {
  return dir / fmt::format("{:020}.{}", offset, extension);
}

Status sodium_ready() {
  static const int rc = sodium_init();  // 0 first time, 1 when already done
  if (rc < 0) return Error("couldn't initialise libsodium");
  return ok_status();
}

// Fills `out` completely; a short read is an error.
Status read_exact(int fd, std::span<uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error("failed to fill whole buffer", Error::Kind::UnexpectedEof);
    out = out.subspan(static_cast<size_t>(n));
  }
  return ok_status();
}

Status random_key(Key& key) {
  Fd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (urandom.get() < 0) return Error::last_os();
  if (auto read = read_exact(urandom.get(), key); !read) return read;
  if (sodium_is_zero(key.data(), key.size())) return Error("no randomness for the spill key");
  return ok_status();
}

}  // namespace

uint64_t Piece::offset() const {
  if (const auto* disk = get<Disk>()) return disk->offset;
  return get<Memory>()->offset();
}

Spill::Spill(fs::path dir, const Key& key, uint64_t limit)
    : dir_(std::move(dir)), key_(key), limit_(limit) {}

Spill::~Spill() { sodium_memzero(key_.data(), key_.size()); }

Result<std::shared_ptr<Spill>> Spill::create(const SpillConfig& config, std::string_view id) {
  fs::path dir = config.dir / id;
  if (auto made = paths::ensure_private_dir(config.dir); !made) return std::move(made).error();
  // Chunk files of an earlier spill of this session are unreadable without
  // their key: wipe them. A base path with a NUL byte was refused above, so
  // the wiping cannot reach a directory named by a shorter path.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (auto made = paths::ensure_private_dir(dir); !made) return std::move(made).error();

  if (auto ready = sodium_ready(); !ready) return std::move(ready).error();
  Key key{};
  if (auto drawn = random_key(key); !drawn) return std::move(drawn).error();
  std::shared_ptr<Spill> spill(
      new Spill(std::move(dir), key, std::max(config.limit, kSpillChunkLen)));
  sodium_memzero(key.data(), key.size());

  if (auto started = start_writer(spill); !started) return std::move(started).error();
  return spill;
}

Result<std::shared_ptr<Spill>> Spill::import_state(SpillHandoff state) {
  if (auto ready = sodium_ready(); !ready) return std::move(ready).error();
  // Taken on trust, the limit included: the predecessor already raised it.
  std::shared_ptr<Spill> spill(new Spill(std::move(state.dir), state.key, state.limit));
  sodium_memzero(state.key.data(), state.key.size());

  {
    // Nobody else has the spill yet; the lock is for the analysis.
    sync::MutexLock lock(spill->mutex_);
    State& s = spill->state_;
    for (const auto& [offset, len] : state.chunks) s.chunks.push_back({offset, len});
    for (StreamBytes& queued : state.queue) s.queue.push_back(std::move(queued));
    s.pending_offset = state.pending_offset;
    s.pending = std::move(state.pending);
  }

  if (auto started = start_writer(spill); !started) return std::move(started).error();
  return spill;
}

void Spill::queue_pending() {
  uint64_t len = state_.pending.size();
  state_.queue.emplace_back(state_.pending_offset, std::move(state_.pending));
  state_.pending = Bytes();
  state_.pending_offset += len;
}

void Spill::append(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  {
    sync::MutexLock lock(mutex_);
    State& s = state_;
    if (s.stopped) return;
    if (s.pending.empty()) {
      s.pending_offset = offset;
    } else if (offset != s.pending_offset + s.pending.size()) {
      // A gap (or an overlap) closes the run as a short chunk. Give back the
      // room reserved for a full chunk: it may wait in the queue for a while.
      s.pending.shrink_to_fit();
      queue_pending();
      s.pending_offset = offset;
    }
    while (!bytes.empty()) {
      // Reserved once per chunk, so the run is filled with plain copies and
      // moved into the queue whole.
      if (s.pending.capacity() < kSpillChunkLen) s.pending.reserve(kSpillChunkLen);
      size_t take = std::min<size_t>(bytes.size(), kSpillChunkLen - s.pending.size());
      s.pending.insert(s.pending.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (s.pending.size() >= kSpillChunkLen) queue_pending();
    }
    ZELVO_CHECK(s.pending.size() < kSpillChunkLen);
  }
  wake_.notify_all();
}

void Spill::append(const StreamBytes& bytes) {
  bytes.for_each_run([this](uint64_t at, std::span<const uint8_t> run) { append(at, run); });
}

std::vector<Piece> Spill::pieces(uint64_t until) const {
  sync::MutexLock lock(mutex_);
  std::vector<Piece> out;
  for (const Chunk& c : state_.chunks) {
    if (c.offset < until) out.emplace_back(Piece::Disk{c.offset, c.len});
  }
  for (const StreamBytes& q : state_.queue) {
    if (q.offset() < until) out.emplace_back(q);
  }
  // The run being filled still grows: a copy.
  if (!state_.pending.empty() && state_.pending_offset < until) {
    out.emplace_back(StreamBytes(state_.pending_offset, state_.pending));
  }
  return out;
}

std::optional<StreamBytes> Spill::read(const Piece& piece, uint64_t until) const {
  uint64_t offset = piece.offset();
  uint64_t room = until > offset ? until - offset : 0;

  if (const auto* memory = piece.get<Piece::Memory>()) {
    return memory->sub(offset, offset + std::min<uint64_t>(room, memory->size()));
  }

  // A chunk file that is missing (evicted after the listing), unreadable,
  // altered or not the listed chunk reads as nothing.
  const auto& disk = *piece.get<Piece::Disk>();
  Fd file(::open(chunk_path(dir_, offset, "chunk").c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  // The size check keeps a damaged index from making us read a huge file.
  if (::fstat(file.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != disk.len + kTagLen) {
    return std::nullopt;
  }
  Bytes sealed(static_cast<size_t>(st.st_size));
  if (!read_exact(file.get(), sealed)) return std::nullopt;

  Bytes plain(sealed.size() - kTagLen);
  unsigned long long plain_len = 0;
  ChunkBinding b = bind_to(offset);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed.data(),
                                                sealed.size(), b.ad.data(), b.ad.size(),
                                                b.nonce.data(), key_.data()) != 0 ||
      plain_len != disk.len) {
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(std::min<uint64_t>(room, plain.size())));
  return StreamBytes(offset, std::move(plain));
}

SpillHandoff Spill::export_state() const {
  sync::MutexLock lock(mutex_);
  SpillHandoff out;
  out.dir = dir_;
  out.key = key_;
  out.limit = limit_;
  for (const Chunk& c : state_.chunks) out.chunks.emplace_back(c.offset, c.len);
  out.queue.assign(state_.queue.begin(), state_.queue.end());
  out.pending_offset = state_.pending_offset;
  out.pending = state_.pending;
  return out;
}

void Spill::freeze() {
  sync::MutexLock lock(mutex_);
  state_.frozen = true;
}

void Spill::thaw() {
  {
    sync::MutexLock lock(mutex_);
    state_.frozen = false;
    // A chunk finished while frozen may have taken the files past the limit.
    evict();
  }
  wake_.notify_all();
}

void Spill::destroy() {
  State forgotten;  // freed after the lock is released
  {
    sync::MutexLock lock(mutex_);
    state_.stopped = true;
    std::swap(forgotten.chunks, state_.chunks);
    std::swap(forgotten.queue, state_.queue);
    std::swap(forgotten.pending, state_.pending);
  }
  wake_.notify_all();

  // The writer may be in the middle of a chunk and about to create or rename
  // a file in `dir`. Moving the directory aside first means nothing new can
  // appear in what is being deleted: the writer's late file operations fail
  // on the vanished path instead of leaving a directory behind.
  std::error_code ignored;
  fs::path aside = dir_;
  aside += ".removing";
  fs::remove_all(aside, ignored);  // left over by an earlier process that died here
  if (::rename(dir_.c_str(), aside.c_str()) == 0) {
    fs::remove_all(aside, ignored);
  } else {
    fs::remove_all(dir_, ignored);
  }
}

Status Spill::write_chunk(uint64_t offset, std::span<const uint8_t> bytes) const {
  Bytes sealed(bytes.size() + kTagLen);
  unsigned long long sealed_len = 0;
  ChunkBinding b = bind_to(offset);
  // libsodium keeps no cipher instance: its key schedule lives on the stack
  // and is wiped before the call returns.
  if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, bytes.data(),
                                                bytes.size(), b.ad.data(), b.ad.size(), nullptr,
                                                b.nonce.data(), key_.data()) != 0) {
    return Error("encrypt");
  }

  fs::path final_path = chunk_path(dir_, offset, "chunk");
  fs::path tmp_path = chunk_path(dir_, offset, "tmp");
  // A reader only ever sees complete chunk files: the name appears by rename.
  Fd file(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return Error::last_os().context("create " + tmp_path.string());
  if (auto written = write_all(file.get(), std::span(sealed.data(), sealed_len)); !written) {
    return written;
  }
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) return Error::last_os();
  return ok_status();
}

void Spill::evict() {
  uint64_t total = 0;
  for (const Chunk& c : state_.chunks) total += c.len;
  // The chunk just written survives: no chunk exceeds kSpillChunkLen, and
  // the limit is at least that.
  while (total > limit_ && !state_.chunks.empty()) {
    Chunk oldest = state_.chunks.front();
    state_.chunks.pop_front();
    ::unlink(chunk_path(dir_, oldest.offset, "chunk").c_str());
    total -= oldest.len;
  }
}

void Spill::run_writer() {
  sync::MutexLock lock(mutex_);
  for (;;) {
    wake_.wait(lock.native(), [this]() REQUIRES(mutex_) {
      return state_.stopped || (!state_.frozen && !state_.queue.empty());
    });
    if (state_.stopped) return;
    // The front piece stays queued, and so listed, until its chunk is
    // recorded; only this thread removes it (destroy clears the whole queue,
    // but also sets `stopped`).
    StreamBytes front = state_.queue.front();
    lock.unlock();
    Status written = write_chunk(front.offset(), *front.flat());
    lock.lock();
    if (state_.stopped) return;  // destroyed meanwhile: record nothing, report nothing

    // Only this thread takes pieces off the queue: its front is still the
    // piece just written.
    ZELVO_CHECK(!state_.queue.empty() && state_.queue.front().offset() == front.offset());
    state_.queue.pop_front();
    if (written) state_.chunks.push_back({front.offset(), front.size()});
    // Files are deleted with the lock held, so the index never names a
    // chunk that is already gone when a hand-over copies it; and none while
    // frozen, as a successor's copy of the index may name them.
    if (!state_.frozen) evict();

    lock.unlock();
    // Logged and freed outside the lock, so a slow standard error never holds
    // up the session's output path.
    if (!written) {
      log::warn(log::kSpill, "couldn't spill output to disk: " + written.error().to_string());
    }
    front = StreamBytes();
    lock.lock();
  }
}

Status start_writer(std::shared_ptr<Spill> spill) {
  return start_thread("spill-writer", [spill = std::move(spill)] { spill->run_writer(); });
}

}  // namespace zelvo::spill
