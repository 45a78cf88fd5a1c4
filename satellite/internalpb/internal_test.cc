// The internal service messages and the client's forms of stream and segment IDs.
#include <gtest/gtest.h>

#include "fetchlane/private/metaclient/cursed/cursed.pb.h"
#include "minwire/registry.h"
#include "satellite/internalpb/delegated_repair.pb.h"
#include "satellite/internalpb/gc.pb.h"
#include "satellite/internalpb/metabase.pb.h"
#include "satellite/internalpb/metainfo_sat.pb.h"
#include "satellite/internalpb/ordersmeta.pb.h"
#include "testutil/hex.h"

namespace internalpb {
namespace {

using testutil::FromHex;
using testutil::ToHex;

// Sends one ID through internal bytes, the client form, bytes again and back to the internal form,
// so fields that the client type does not declare must survive a trip through it.
TEST(Internal, StreamIDFormsRoundTrip) {
  StreamID internal;
  internal.Bucket = {'b'};
  internal.EncryptedObjectKey = {'k'};
  internal.Version = 3;
  internal.EncryptionParameters = std::make_unique<pb::EncryptionParameters>();
  internal.EncryptionParameters->CipherSuite = pb::CipherSuite_ENC_AESGCM;
  internal.EncryptionParameters->BlockSize = 7424;
  internal.CreationDate = timeutil::Time::Unix(1700000000, 0);
  internal.Placement = 12;
  internal.Versioned = true;
  internal.Retention = std::make_unique<pb::Retention>();
  internal.Retention->Mode = pb::Retention_Mode_GOVERNANCE;
  internal.LegalHold = true;
  auto enc = internal.Marshal();
  ASSERT_TRUE(enc.has_value());

  cursed::StreamID client;
  ASSERT_FALSE(client.Unmarshal(*enc));
  EXPECT_EQ(client.Version, 3);
  EXPECT_EQ(client.Placement, 12);
  EXPECT_FALSE(client.unknown_fields_.empty());  // retention and legal hold, kept
  auto again = client.Marshal();
  ASSERT_TRUE(again.has_value());
  // Equal bytes need more than equal content: the retained fields must be written back at the
  // place they held in the internal encoding.
  EXPECT_EQ(ToHex(*again), ToHex(*enc));

  StreamID back;
  ASSERT_FALSE(back.Unmarshal(*again));
  ASSERT_NE(back.Retention, nullptr);
  EXPECT_EQ(back.Retention->Mode, pb::Retention_Mode_GOVERNANCE);
  EXPECT_TRUE(back.LegalHold);
  // The internal type declares both fields, so they land in members and nothing is left over as
  // unknown.
  EXPECT_TRUE(back.unknown_fields_.empty());

  // The other way: the client form decodes as the internal one with the two fields absent.
  cursed::StreamID plain;
  plain.Version = 9;
  StreamID fromClient;
  ASSERT_FALSE(fromClient.Unmarshal(*plain.Marshal()));
  EXPECT_EQ(fromClient.Version, 9);
  EXPECT_EQ(fromClient.Retention, nullptr);
  EXPECT_FALSE(fromClient.LegalHold);

  SegmentID seg;
  seg.StreamId = std::make_unique<StreamID>();
  // The flag sits in the nested message, so the comparison below also covers retention one level
  // down, where the client's inner stream ID must keep it.
  seg.StreamId->LegalHold = true;
  seg.Index = 4;
  cursed::SegmentID cseg;
  ASSERT_FALSE(cseg.Unmarshal(*seg.Marshal()));
  EXPECT_EQ(cseg.Index, 4);
  ASSERT_NE(cseg.StreamId, nullptr);
  EXPECT_EQ(ToHex(*cseg.Marshal()), ToHex(*seg.Marshal()));
}

TEST(Internal, ZeroFormsAndTexts) {
  // Times always written, identifiers written even when zero.
  RetainInfo ri;
  // Field 1 is an 11-byte time: key 08 and a ten-byte varint for -62135596800, the zero time in
  // year 1. Key 22 is field 4 with length 0x20, so 32 zero bytes follow, written as 64 digits.
  EXPECT_EQ(ToHex(*ri.Marshal()), "0a0b088092b8c398feffffff01" "2220" + std::string(64, '0'));

  RepairJobResult r;
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so encoding must
  // refuse the text.
  r.ReconstructError = "\xc3\x28";
  EXPECT_EQ(r.Marshal().error().Text(),
            "proto: field \"satellite.delegated_repair.RepairJobResult.reconstruct_error\" contains invalid UTF-8");
  r.ReconstructError = "ok";
  // The negative entry checks that an int32 keeps its sign through the repeated field.
  r.DeletePieceNums = {1, -1};
  auto enc = r.Marshal();
  ASSERT_TRUE(enc.has_value());
  RepairJobResult back;
  ASSERT_FALSE(back.Unmarshal(*enc));
  EXPECT_EQ(back.DeletePieceNums, (std::vector<int32_t>{1, -1}));

  // Decoding names the first invalid text of the input, with its message's registered name;
  // a shared message inside keeps its unregistered name.
  EXPECT_EQ(back.Unmarshal(FromHex("2201ff 1a01ff")).Text(),
            "proto: field \"satellite.delegated_repair.RepairJobResult.store_error\" contains invalid UTF-8");
  // Field 3 arrives twice, first as ff and then as a valid "a". The later good value does not
  // cancel the error of the earlier one.
  EXPECT_EQ(back.Unmarshal(FromHex("1a01ff 1a0161")).Text(),
            "proto: field \"satellite.delegated_repair.RepairJobResult.reconstruct_error\" contains invalid UTF-8");
  // Field 6 comes first and holds the bad byte two levels down (field 3, then field 1), so its
  // error wins over the bad field 4 after it. The message part before the dot is empty.
  EXPECT_EQ(back.Unmarshal(FromHex("3205 1a03 0a01ff" "2201ff")).Text(),
            "proto: field \".tags\" contains invalid UTF-8");

  ObjectChecksum oc;
  oc.Algorithm = pb::ObjectChecksumAlgorithm_CRC64NVME;
  // The enum prints as its short name without the C++ prefix, and fields left at their defaults do
  // not appear.
  EXPECT_EQ(oc.String(), "algorithm:CRC64NVME");
}

TEST(Internal, Registration) {
  const char* want[] = {"satellite.delegated_repair.RepairJobRequest", "satellite.delegated_repair.RepairJobResponse",
                        "satellite.delegated_repair.RepairJobDefinition", "satellite.delegated_repair.RepairJobResult",
                        "satellite.gc.RetainInfo", "satellite.metabase.BucketTags", "satellite.metabase.ObjectChecksum",
                        "satellite.metainfo.StreamID", "satellite.metainfo.SegmentID",
                        "satellite.ordersmeta.OrderLimitMetadata", "fetchlane.cursed.StreamID", "fetchlane.cursed.SegmentID"};
  for (const char* name : want) {
    auto f = minwire::FindType(name);
    ASSERT_NE(f, nullptr) << name;
    // The key of the registry and the name that an instance reports must agree, or a message could
    // not be looked up again by its own name.
    EXPECT_EQ(f()->FullName(), name);
  }
  for (const char* file : {"delegated_repair.proto", "gc.proto", "metabase.proto", "metainfo_sat.proto", "ordersmeta.proto",
                           "cursed.proto"}) {
    EXPECT_TRUE(minwire::FindFile(file).has_value()) << file;
  }
  // The path is the message's index in its file, so {1} is the second message. The internal and
  // client schemas both place the segment ID there.
  EXPECT_EQ(SegmentID::Descriptor().second, std::vector<int>{1});
  EXPECT_EQ(cursed::SegmentID::Descriptor().second, std::vector<int>{1});
}

}  // namespace
}  // namespace internalpb
