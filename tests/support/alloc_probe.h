// AllocProbe counts the heap allocations made through operator new while it
// is alive, for tests that pin down how much an operation allocates. Its
// object file replaces the global operator new and delete, so only test
// programs that use a probe link the replacement in. Only one probe may be
// alive at a time.
#pragma once

#include <cstddef>

namespace zelvo::testing {

struct AllocStats {
  size_t count = 0;    // allocations made
  size_t largest = 0;  // the largest single request, in bytes
  size_t total = 0;    // the bytes of every request together, freed or not
};

class AllocProbe {
 public:
  AllocProbe();   // starts counting from zero
  ~AllocProbe();  // stops counting
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;

  AllocStats stats() const;
};

}  // namespace zelvo::testing
