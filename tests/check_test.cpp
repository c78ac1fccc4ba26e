// The invariant check: where it is on, a breach names the place and the
// condition and aborts; where it is off (Release), the condition is not even
// evaluated.
#include <gtest/gtest.h>

#include "term/check.h"

namespace {

int evaluations = 0;

bool counted(bool value) {
  ++evaluations;
  return value;
}

#ifdef ZELVO_TERM_CHECKS

TEST(Check, ABreachNamesThePlaceAndTheConditionThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ZELVO_CHECK(counted(1 + 1 == 3)),
               "check_test\\.cpp:[0-9]+: .*TestBody: invariant failed: counted\\(1 \\+ 1 == 3\\)");
}

#else

TEST(Check, OffTheConditionIsNeverEvaluated) {
  evaluations = 0;
  ZELVO_CHECK(counted(false));
  TERM_CHECK(counted(false));
  EXPECT_EQ(evaluations, 0);
}

#endif

}  // namespace
