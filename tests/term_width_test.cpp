#include "term/width.h"

#include <gtest/gtest.h>

namespace zelvo::term {
namespace {

TEST(TermWidth, Table) {
  const struct {
    char32_t point;
    int width;
  } cases[] = {
      {U'a', 1},      {U' ', 1},      {U'~', 1},      {0x00, -1},     {0x1B, -1},
      {0x7F, -1},     {0x85, -1},     {0x9F, -1},     {0xD800, -1},   {0x110000, -1},
      {0xA0, 1},      {0xE4, 1},      {0xAD, 1},      {0x0300, 0},    {0x20DD, 0},
      {0x200B, 0},    {0x200D, 0},    {0xFEFF, 0},    {0xFE0F, 0},    {0x4E2D, 2},
      {0xFF01, 2},    {0x3000, 2},    {0xAC00, 2},    {0x1F600, 2},   {0x231A, 2},
      {0x2764, 1},    {0x1F1E6, 1},   {0xE000, 1},    {0x0378, 1},    {0x20000, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(width(c.point), c.width) << std::hex << "U+" << uint32_t(c.point);
  }
}

}  // namespace
}  // namespace zelvo::term
