/*
 * Compares every entry of the product table with a bit-by-bit multiplication that uses no
 * logarithms, then pins three products by hand.
 */
#include "parivex/parivex.h"

#include <gtest/gtest.h>

namespace parivex {
namespace {

// Shift-and-add multiplication in GF(2^8) modulo 0x11d.
uint8_t SlowMul(unsigned a, unsigned b) {
  unsigned r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a <<= 1;
    // Reducing after each doubling keeps a below 256, so r fits the narrowing return.
    if (a & 0x100) a ^= 0x11d;
    b >>= 1;
  }
  return static_cast<uint8_t>(r);
}

TEST(Parivex, MulTable) {
  Init();
  const MulTable& mul = Mul();
  for (unsigned a = 0; a < 256; a++) {
    for (unsigned b = 0; b < 256; b++) {
      ASSERT_EQ(mul[a][b], SlowMul(a, b)) << a << "*" << b;
    }
  }
  EXPECT_EQ(mul[2][0x80], 0x1d);
  EXPECT_EQ(mul[0][7], 0);
  EXPECT_EQ(mul[7][0], 0);
  (void)HasAVX2();
  (void)HasSSSE3();
}

}  // namespace
}  // namespace parivex
