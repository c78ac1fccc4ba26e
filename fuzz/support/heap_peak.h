// HeapPeak: how far the live heap grew at its highest during a stretch of a
// fuzz target, so a target can check that what an input makes the program
// allocate stays in proportion to the input. Counts every thread's
// allocations through the sanitizer allocator's hooks, so it works only in
// the sanitized fuzz build. Measurements do not nest.
#pragma once

#include <cstddef>

namespace zelvo::fuzz {

class HeapPeak {
 public:
  // Starts measuring from the heap as it is now.
  HeapPeak();
  // The highest live heap since construction minus the live heap at
  // construction, in bytes.
  size_t growth() const;

 private:
  long long base_;
};

}  // namespace zelvo::fuzz
