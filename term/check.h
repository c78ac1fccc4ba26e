// ZELVO_CHECK: an invariant the code relies on, checked in every build but
// Release (debug, sanitizer and fuzz builds abort on a breach, printing the
// place and the condition). The engine spells it TERM_CHECK; the shim uses
// this same header, the engine depending on nothing above it. Never use it
// for input checks: input is refused or clamped where it enters, and a breach
// is a bug of ours.
//
// ZELVO_TERM_CHECKS turns it on; the engine's target defines it for every
// build but Release, and everything linking the engine inherits it.
#pragma once

#ifdef ZELVO_TERM_CHECKS
#include <cstdio>
#include <cstdlib>
#define ZELVO_CHECK(cond)                                                                  \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: %s: invariant failed: %s\n", __FILE__, __LINE__, __func__, \
                   #cond);                                                                 \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
#else
// Not evaluated, but still compiled: names used only in checks stay used.
#define ZELVO_CHECK(cond)  \
  do {                     \
    (void)sizeof(!(cond)); \
  } while (0)
#endif

#define TERM_CHECK(cond) ZELVO_CHECK(cond)
