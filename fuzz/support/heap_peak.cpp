#include "fuzz/support/heap_peak.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>

namespace zelvo::fuzz {

namespace {

// Relative to whatever was live when the hooks went in: frees of older
// blocks may take `live` below zero, which a measurement never minds.
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void on_malloc(const volatile void*, size_t size) {
  long long now = live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
}

void on_free(const volatile void* ptr) {
  if (ptr == nullptr) return;
  live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(ptr)));
}

bool install() {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return true;
}

}  // namespace

HeapPeak::HeapPeak() {
  static const bool installed = install();
  (void)installed;
  base_ = live.load();
  peak.store(base_);
}

size_t HeapPeak::growth() const {
  return static_cast<size_t>(std::max(0LL, peak.load() - base_));
}

}  // namespace zelvo::fuzz
