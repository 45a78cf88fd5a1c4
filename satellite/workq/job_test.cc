/*
 * Checks the job record as raw memory, where the key fills the first 24 bytes and fields sit at
 * fixed offsets, and its conversion of the last attempt time.
 */
#include "satellite/workq/job.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Fills the 16 ID bytes from two numbers in host byte order.
uuid::UUID MakeUUID(uint64_t a, uint64_t b) {
  uuid::UUID u;
  std::memcpy(reinterpret_cast<char*>(&u), &a, 8);
  std::memcpy(reinterpret_cast<char*>(&u) + 8, &b, 8);
  return u;
}

TEST(RepairJob, IdentifierIsTheFirst24Bytes) {
  workq::RepairJob a, b;
  a.ID = {MakeUUID(1, 2), 7};
  b = a;
  b.Health = 0.5;
  b.NumAttempts = 3;
  b.reserved[0] = 9;
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(std::memcmp(&a, &b, 24), 0);
  b.ID.Position = 8;
  EXPECT_FALSE(a.ID == b.ID);
  // Byte layout of a few fields, host order.
  workq::RepairJob j;
  j.LastAttemptedAt = 0x0102030405060708ULL;
  j.Placement = 0xBEEF;
  unsigned char raw[72];
  std::memcpy(raw, &j, 72);
  // Expects a little-endian host: the lowest byte of the field at offset 40 comes first, the
  // highest at 47.
  EXPECT_EQ(raw[40], 0x08);
  EXPECT_EQ(raw[47], 0x01);
  EXPECT_EQ(raw[58], 0xEF);
  EXPECT_EQ(raw[59], 0xBE);
}

TEST(RepairJob, LastAttemptedAtTime) {
  workq::RepairJob j;
  EXPECT_TRUE(j.LastAttemptedAtTime().IsZero());
  // The zero time differs from the epoch, so never attempted cannot be mistaken for an attempt at
  // second 0.
  EXPECT_NE(j.LastAttemptedAtTime(), timeutil::Time::Unix(0, 0));
  j.LastAttemptedAt = 1;
  EXPECT_EQ(j.LastAttemptedAtTime(), timeutil::Time::Unix(1, 0));
  j.LastAttemptedAt = workq::nowMarker;
  EXPECT_EQ(j.LastAttemptedAtTime().FormatRFC3339(), "1973-11-29T21:33:09Z");
  EXPECT_EQ(j.LastAttemptedAt, 123456789u);
}

}  // namespace
