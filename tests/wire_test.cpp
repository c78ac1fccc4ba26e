#include <gtest/gtest.h>
#include "proto/types.h"
using namespace zelvo;
TEST(Smoke, Compiles) {
  ShimRequest r = ShimRequest::Kill{15};
  auto b = to_bytes(r);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (Bytes{0x03, 0x1e}));
  auto d = from_bytes<ShimRequest>(*b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, r);
}
