/*
 * Pins the conversions in both directions: which stream IDs are refused and with what text, how
 * out-of-range counts and early times are reduced, and that a full record survives the round trip
 * byte for byte. The last case also fixes the encoded form of an empty job.
 */
#include "satellite/workq/convert.h"

#include <gtest/gtest.h>

namespace workq {
namespace {

using timeutil::Time;

TEST(Convert, BadStreamIDs) {
  struct Case {
    std::vector<uint8_t> id;
    std::string prefix;
  } cases[] = {
      {{}, "invalid stream id : "},
      {std::vector<uint8_t>(15, 0xab), "invalid stream id " + std::string(30, 'a').replace(0, 30, "ababababababababababababababab") + ": "},
      {std::vector<uint8_t>(17, 0x01), "invalid stream id 0101010101010101010101010101010101: "},
  };
  for (const auto& c : cases) {
    internalpb::RepairJob m;
    m.StreamId = c.id;
    m.Position = 5;
    auto r = ConvertJobFromProtobuf(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().substr(0, c.prefix.size()), c.prefix);
    // The expected cause is produced by the ID parser itself, so the test does not depend on its
    // wording.
    auto cause = uuid::FromBytes(c.id);
    EXPECT_TRUE(errs::Is(r.error(), r.error().Cause()));
    EXPECT_EQ(r.error().Cause().Text(), cause.error().Text());
  }
}

TEST(Convert, FromProtobuf) {
  internalpb::RepairJob m;
  m.StreamId = std::vector<uint8_t>(16, 7);
  m.Position = 9;
  m.Health = -2.5;
  // 1.9 seconds after the epoch; the fraction is cut, not rounded, so 1 is expected below.
  m.LastAttemptedAt = Time::Unix(1, 900000000);
  // A timestamp exactly at the epoch cannot be told from an unset one in the record, since both
  // are 0.
  m.InsertedAt = Time::Unix(0, 0);
  m.UpdatedAt = Time::Unix(-5, 0);
  // 65536 has its low 16 bits all zero, so the attempt count becomes 0.
  m.NumAttempts = 65536;
  m.Placement = 65537;
  m.NumOutOfPlacement = -1;
  // 40000 does not fit a signed 16-bit field and wraps to 40000 - 65536 = -25536; 70000 below
  // wraps to 70000 - 65536 = 4464.
  m.NumNormalizedHealthy = 40000;
  m.NumNormalizedRetrievable = 70000;
  auto r = ConvertJobFromProtobuf(m);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID.Position, 9u);
  EXPECT_EQ(r->Health, -2.5);
  EXPECT_EQ(r->LastAttemptedAt, 1u);
  EXPECT_EQ(r->InsertedAt, 0u);
  EXPECT_EQ(r->UpdatedAt, 0u);
  EXPECT_EQ(r->NumAttempts, 0);
  EXPECT_EQ(r->Placement, 1);
  EXPECT_EQ(r->NumOutOfPlacement, -1);
  EXPECT_EQ(r->NumNormalizedHealthy, -25536);
  EXPECT_EQ(r->NumNormalizedRetrievable, 4464);

  // The way back starts from the reduced record: wrapped counts stay wrapped, and the two times
  // that became 0 come out absent.
  auto back = ConvertJobToProtobuf(*r);
  EXPECT_EQ(back->NumOutOfPlacement, -1);
  EXPECT_EQ(back->NumNormalizedHealthy, -25536);
  EXPECT_FALSE(back->InsertedAt.has_value());
  EXPECT_FALSE(back->UpdatedAt.has_value());
  ASSERT_TRUE(back->LastAttemptedAt.has_value());
  EXPECT_EQ(back->LastAttemptedAt->Unix(), 1);

  internalpb::RepairJob none;
  none.StreamId = std::vector<uint8_t>(16, 0);
  auto z = ConvertJobFromProtobuf(none);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->InsertedAt + z->LastAttemptedAt + z->UpdatedAt, 0u);
}

TEST(Convert, RoundTrip) {
  RepairJob j;
  j.ID.StreamID = uuid::UUID(std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  j.ID.Position = UINT64_MAX;
  j.Health = 0.125;
  // The marker is converted like any other number of seconds, which the date checked below
  // confirms.
  j.InsertedAt = nowMarker;
  j.LastAttemptedAt = 1;
  // Larger than a signed 32-bit number can hold, so a narrowing of the time would show.
  j.UpdatedAt = 4000000000;
  j.NumAttempts = 65535;
  j.Placement = 65535;
  j.NumNormalizedHealthy = -32768;
  j.NumNormalizedRetrievable = 32767;
  j.NumOutOfPlacement = -1;
  auto m = ConvertJobToProtobuf(j);
  EXPECT_EQ(m->StreamId.size(), 16u);
  EXPECT_EQ(m->InsertedAt->FormatRFC3339(), "1973-11-29T21:33:09Z");
  EXPECT_EQ(m->NumAttempts, 65535);
  auto r = ConvertJobFromProtobuf(*m);
  ASSERT_TRUE(r.has_value());
  // A comparison of all 72 bytes is possible because the fields and the reserved bytes leave no
  // padding, and the reserved bytes are zero on both sides.
  EXPECT_EQ(std::memcmp(&*r, &j, sizeof j), 0);

  RepairJob zero;
  auto mz = ConvertJobToProtobuf(zero);
  EXPECT_EQ(mz->StreamId, std::vector<uint8_t>(16, 0));
  // Only the stream ID is encoded, 18 bytes with its tag and length; zero numbers and absent times
  // add nothing.
  EXPECT_EQ(*mz->Marshal(), (std::vector<uint8_t>{0x0a, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace workq
