// The fuzz targets' assertion: a property that does not hold is a crash the
// fuzzer records, with the condition and where it stands.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zelvo::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
  std::abort();
}

}  // namespace zelvo::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? void() : ::zelvo::fuzz::fail(#condition, __FILE__, __LINE__))
