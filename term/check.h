// TERM_CHECK: an invariant the engine relies on, checked in every build but
// Release (debug, sanitizer and fuzz builds abort on a breach with the
// place and the condition). Never use it for input checks: input is
// clamped where the state changes, and a breach is a bug of ours.
#pragma once

#ifdef ZELVO_TERM_CHECKS
#include <cstdio>
#include <cstdlib>
#define TERM_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
#else
// Not evaluated, but still compiled: names used only in checks stay used.
#define TERM_CHECK(cond)   \
  do {                     \
    (void)sizeof(!(cond)); \
  } while (0)
#endif
