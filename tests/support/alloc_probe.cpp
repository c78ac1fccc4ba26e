/*
 * Replaces the global operator new and delete so that tests can count heap allocations made while
 * an AllocProbe is alive. Every new form routes through plain or aligned, which record the request
 * size via note and then allocate with malloc or aligned_alloc. Every delete form calls free.
 * Constructing an AllocProbe zeroes the shared atomic counters and then turns recording on.
 * Destroying it turns recording off, and stats reads the count, largest request and total bytes.
 */
#include "tests/support/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zelvo::testing {

namespace {

std::atomic<bool> g_active{false};
std::atomic<size_t> g_count{0};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};

// Counts only while a probe is active; the loop raises g_largest to n unless another thread
// already stored a larger value, since a failed exchange reloads seen.
void note(size_t n) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  g_count.fetch_add(1, std::memory_order_relaxed);
  g_total.fetch_add(n, std::memory_order_relaxed);
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

void* plain(size_t n) {
  note(n);
  // malloc(0) may return null, which or_throw would treat as failure, so at least one byte is
  // requested.
  return std::malloc(n ? n : 1);
}

void* aligned(size_t n, std::align_val_t a) {
  note(n);
  const auto align = static_cast<size_t>(a);
  // aligned_alloc needs a size that is a multiple of the alignment: with n 10 and alignment 16
  // this gives 16, and n 0 falls back to one alignment unit.
  const size_t rounded = (n + align - 1) / align * align;
  return std::aligned_alloc(align, rounded ? rounded : align);
}

void* or_throw(void* p) {
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Counters are zeroed before recording is enabled so the probe starts from zero.
AllocProbe::AllocProbe() {
  g_count = 0;
  g_largest = 0;
  g_total = 0;
  g_active = true;
}

AllocProbe::~AllocProbe() { g_active = false; }

AllocStats AllocProbe::stats() const {
  // The three values are read separately, not as one snapshot.
  return {g_count.load(), g_largest.load(), g_total.load()};
}

}  // namespace zelvo::testing

// Every form is replaced, so that memory from one family is never released
// by the other (the sanitizers check that pairing).
using zelvo::testing::aligned;
using zelvo::testing::or_throw;
using zelvo::testing::plain;

void* operator new(size_t n) { return or_throw(plain(n)); }
void* operator new[](size_t n) { return or_throw(plain(n)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new(size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new[](size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(n, a);
}

// free releases memory from both malloc and aligned_alloc, so every delete form can call it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
