// Byte-exact encoding and decoding of the job queue messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "satellite/internalpb/workqueue.pb.h"
#include "satellite/internalpb/workqueue_vrel.h"
#include "testutil/hex.h"

namespace internalpb {
namespace {

using minwire::Bytes;
using timeutil::Time;

using testutil::ToHex;
using testutil::FromHex;
// Also checks that ByteSize predicts the encoded length exactly, so each use of this helper tests
// both.
std::string Enc(const minwire::ProtoMessage& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), m.ByteSize());
  return b ? ToHex(*b) : "error";
}
// A decoding error is recorded but does not stop the test; the message is returned as far as it
// was filled.
template <class M>
M Dec(std::string_view hex) {
  M m;
  errs::Error err = m.Unmarshal(FromHex(hex));
  EXPECT_FALSE(err) << hex << ": " << err.Text();
  return m;
}
// Gives the error text, or "" on success, so a table can list valid and invalid inputs side by
// side.
template <class M>
std::string DecErr(std::string_view hex) {
  M m;
  errs::Error err = m.Unmarshal(FromHex(hex));
  return err ? err.Text() : "";
}


// Pins down which fields are written when zero, empty or absent. Plain scalars at zero are left
// out, while present sub-messages and the always-present times are written even when empty or
// zero.
TEST(Workqueue, EncodeGolden) {
  WorkQueueCleanRequest clean;
  WorkQueueStatRequest stat_req;
  QueueStat zero_stat;
  RepairJob epoch_job;
  // The field is optional and set, so it is written, but seconds and nanos are both 0 and leave no
  // content: key 22 with length 0.
  epoch_job.InsertedAt = Time::Unix(0, 0);
  WorkQueuePopRequest pop;
  // Inside a packed list the zero is kept: 0a02 0003 is field 1 with two bytes, and 180a is the
  // limit 10.
  pop.IncludedPlacements = {0, 3};
  pop.Limit = 10;
  WorkQueuePopRequest pop_neg;
  // A negative int32 is sign-extended to 64 bits, which takes ten varint bytes: nine ff and a
  // final 01.
  pop_neg.Limit = -1;
  WorkQueuePushBatchResponse batch_resp;
  batch_resp.NewlyInserted = {true, false, true};
  RepairJob neg_zero;
  // Only the sign bit is set, giving 80 in the last little-endian byte. The field is written for
  // its bits, although it compares equal to the omitted +0.
  neg_zero.Health = -0.0;
  RepairJob pos_zero;
  pos_zero.Health = 0.0;
  RepairJob nan_health;
  nan_health.Health = std::numeric_limits<double>::quiet_NaN();
  WorkQueueInspectResponse inspect;
  WorkQueuePushRequest push;
  WorkQueuePushRequest push_empty_job;
  // A set pointer to an empty job gives 0a00, while the null pointer in push gives nothing, so
  // presence survives encoding.
  push_empty_job.Job = std::make_unique<RepairJob>();
  WorkQueuePopResponse pop_resp;
  pop_resp.Jobs.resize(2);
  WorkQueueTestingSetAttemptedTimeRequest set_time;
  // The content is 7 bytes: 08 with the four-byte varint 959aef3a for the seconds, then 1005 for
  // the nanos.
  set_time.NewTime = Time::Unix(123456789, 5);

  struct Case {
    const char* name;
    // Binding to a temporary here extends its life to that of the array, because the array is
    // brace-initialised as an aggregate.
    const minwire::ProtoMessage& msg;
    std::string want;
  } cases[] = {
      {"truncate response", WorkQueueTruncateResponse(), ""},
      {"add placement response", WorkQueueAddPlacementQueueResponse(), ""},
      {"destroy placement response", WorkQueueDestroyPlacementQueueResponse(), ""},
      {"inspect response empty", inspect, ""},
      {"push request no job", push, ""},
      {"push request empty job", push_empty_job, "0a00"},
      {"clean zero", clean, "120b0880 92b8c398 feffffff 01"},
      {"stat request zero", stat_req, ""},
      {"queue stat zero", zero_stat, "1a0b 088092b8c398feffffff01 220b 088092b8c398feffffff01"},
      {"job epoch", epoch_job, "2200"},
      {"pop", pop, "0a020003180a"},
      {"pop limit -1", pop_neg, "18ffffffffffffffffff01"},
      {"batch response", batch_resp, "0a03010001"},
      {"health -0", neg_zero, "190000000000000080"},
      {"health +0", pos_zero, ""},
      {"health NaN", nan_health, "19000000000000f87f"},
      {"empty jobs still written", pop_resp, "0a000a00"},
      {"time with nanos", set_time, "220708959aef3a1005"},
  };
  for (const auto& c : cases) {
    std::string want;
    // Spaces in the expected text only group the bytes for the reader and are dropped before
    // comparing.
    for (char ch : std::string_view(c.want))
      if (ch != ' ') want.push_back(ch);
    EXPECT_EQ(Enc(c.msg), want) << c.name;
  }
}

// Declared fields are written in ascending number order, and retained ones follow them whatever
// their own number is.
TEST(Workqueue, FieldOrderAndRetained) {
  RepairJob j;
  j.StreamId = Bytes(16, 0xab);
  j.Position = 7;
  j.Health = 0.5;
  j.InsertedAt = Time::Unix(1, 0);
  j.LastAttemptedAt = Time::Unix(2, 0);
  j.NumAttempts = 3;
  j.Placement = 4;
  j.NumOutOfPlacement = -1;
  j.UpdatedAt = Time::Unix(5, 0);
  j.NumNormalizedHealthy = 6;
  j.NumNormalizedRetrievable = 7;
  std::string enc = Enc(j);
  // Field numbers run 1 to 7 and 9 to 12. Number 8 is not declared, which is why the next step can
  // use it as an unknown field.
  EXPECT_EQ(enc,
            "0a10" + std::string(32, 'a').replace(0, 32, "abababababababababababababababab") +
                "1007" "19000000000000e03f" "22020801" "2a020802" "3003" "3804"
                "48ffffffffffffffffff01" "52020805" "5806" "6007");

  // Field 8 arrives first; it is kept and written after field 12.
  RepairJob r = Dec<RepairJob>("4005" + enc);
  EXPECT_EQ(r.Position, 7u);
  EXPECT_EQ(Enc(r), enc + "4005");
  // Retained key is written again as a minimal varint.
  RepairJob padded = Dec<RepairJob>("c0800005");
  // The key c08000 is 0x40 padded to three bytes. Its meaning is kept but its padding is not, so
  // four input bytes become two.
  EXPECT_EQ(Enc(padded), "4005");
}

TEST(Workqueue, DecodeRules) {
  // The list arrives in three pieces, single 5, packed 6 and 7, single 8, and they are joined in
  // input order.
  auto pop = Dec<WorkQueuePopRequest>("0805 0a020607 0808 188180808010");
  EXPECT_EQ(pop.IncludedPlacements, (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(pop.Limit, 1);  // 4294967297 cut to 32 bits
  // Written back as one packed field, whichever form the elements came in.
  EXPECT_EQ(Enc(pop), "0a040506070818" "01");

  // Any non-zero varint reads as true, here 2.
  EXPECT_TRUE(Dec<WorkQueuePushResponse>("0802").NewlyInserted);
  EXPECT_EQ(Dec<WorkQueueDeleteRequest>("1001 1002").Position, 2u);

  // The job occurs twice. The second occurrence is merged into the first, so position 7 stays and
  // health 1.0 is added; within the first, the later position wins over 2.
  auto push = Dec<WorkQueuePushRequest>("0a04 1002 1007 0a09 19000000000000f03f");
  ASSERT_NE(push.Job, nullptr);
  EXPECT_EQ(push.Job->Position, 7u);
  EXPECT_EQ(push.Job->Health, 1.0);
  // The first job is 20 bytes: a 16-byte ID with its two-byte header, and a position of two bytes.
  // The ID must also survive the merge.
  auto push2 = Dec<WorkQueuePushRequest>("0a14 0a10 00112233445566778899aabbccddeeff 1003 0a09 19000000000000f03f");
  EXPECT_EQ(push2.Job->StreamId.size(), 16u);
  EXPECT_EQ(push2.Job->Position, 3u);
  EXPECT_EQ(push2.Job->Health, 1.0);

  // Absent always-present time and the encoded zero time read the same.
  auto clean_absent = Dec<WorkQueueCleanRequest>("");
  auto clean_zero = Dec<WorkQueueCleanRequest>("120b088092b8c398feffffff01");
  EXPECT_TRUE(clean_absent.UpdatedBefore.IsZero());
  EXPECT_TRUE(clean_zero.UpdatedBefore.IsZero());

  // The field is present with no content, which means the epoch, not "unset"; the optional next to
  // it stays empty.
  auto epoch = Dec<RepairJob>("2200");
  ASSERT_TRUE(epoch.InsertedAt.has_value());
  EXPECT_EQ(epoch.InsertedAt->Unix(), 0);
  EXPECT_FALSE(epoch.LastAttemptedAt.has_value());

  // Declared fields with a foreign wire type are retained, not decoded.
  auto varint_stream = Dec<RepairJob>("0805");
  EXPECT_TRUE(varint_stream.StreamId.empty());
  EXPECT_EQ(ToHex(varint_stream.unknown_fields_), "0805");
  auto clean_varint = Dec<WorkQueueCleanRequest>("1005");
  EXPECT_TRUE(clean_varint.UpdatedBefore.IsZero());
  EXPECT_EQ(ToHex(clean_varint.unknown_fields_), "1005");

  // Timestamp: last seconds wins, unknown inner fields dropped.
  auto t = Dec<WorkQueueTestingSetUpdatedTimeRequest>("2208 0801 0802 1803 1004");
  EXPECT_EQ(t.NewTime.Unix(), 2);
  EXPECT_EQ(t.NewTime.Nanosecond(), 4);
  // Length 4 where 8 came in: the repeated seconds and the inner field 3 are gone.
  EXPECT_EQ(Enc(t), "220408021004");

  // Groups are skipped and retained, nested ones included; field 0 too.
  auto g = Dec<WorkQueueLengthRequest>("1b 2b 0801 2c 1c 0001 0801");
  // Comes from the final 0801. The 0801 inside the nested group belongs to that group and stays in
  // the retained bytes.
  EXPECT_EQ(g.Placement, 1);
  EXPECT_EQ(ToHex(g.unknown_fields_), "1b2b08012c1c0001");
}

TEST(Workqueue, DecodeFailures) {
  std::string deep;
  // Opens 200,000 groups and closes none. The decoder must reach the end of input and report it,
  // so nesting depth must not cost it a stack frame per group.
  for (int i = 0; i < 200000; i++) deep += "1b";
  // Two cases need the arithmetic. The tenth varint byte carries only bit 63, so 02 there does not
  // fit in 64 bits. In 0b14 a group opened for field 1 is closed by an end marker for field 2,
  // which is an error of its own.
  struct Case {
    const char* name;
    std::string hex;
    std::string err;
  } cases[] = {
      {"truncated batch", "0a0501", "unexpected EOF"},
      {"11-byte varint", "08ffffffffffffffffffff01", "unexpected EOF"},
      {"tenth byte above 1", "08ffffffffffffffffff02", "unexpected EOF"},
      {"truncated key", "80", "unexpected EOF"},
      {"wire type 6", "0e", "proto: can't skip unknown wire type 6"},
      {"wire type 7", "0f", "proto: can't skip unknown wire type 7"},
      {"stray end group", "0c", "proto: can't skip unknown wire type 4"},
      {"unterminated group", "0b0801", "unexpected EOF"},
      {"deep groups", deep, "unexpected EOF"},
      {"mismatched end group", "0b14", "proto: cannot parse invalid wire-format data"},
      {"inner wire type 7", "0b0f0c", "proto: can't skip unknown wire type 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecErr<WorkQueueLengthRequest>(c.hex), c.err) << c.name;

  // Valid seconds run from -62135596800 up to but not including 253402300800; the first two rows
  // lie one second outside. Nanos must lie in 0 to 999999999, so 1000000000 and -1 both fail,
  // while 12020801 is a valid one second past the epoch.
  struct TimeCase {
    std::string hex;
    std::string err;
  } times[] = {
      {"120b08ff91b8c398feffffff01", "timestamp: &Timestamp{Seconds:-62135596801, Nanos:0} before 0001-01-01"},
      {"1207088083d1ffaf07", "timestamp: &Timestamp{Seconds:253402300800, Nanos:0} after 10000-01-01"},
      {"1206108094ebdc03", "timestamp: &Timestamp{Seconds:0, Nanos:1000000000}: nanos not in range [0, 1e9)"},
      {"120b10ffffffffffffffffff01", "timestamp: &Timestamp{Seconds:0, Nanos:-1}: nanos not in range [0, 1e9)"},
      {"12020801", ""},
      {"1203080", "unexpected EOF"},
  };
  for (const auto& c : times) EXPECT_EQ(DecErr<WorkQueueCleanRequest>(c.hex), c.err) << c.hex;
  // A failure deep inside a sub-message is reported unchanged.
  EXPECT_EQ(DecErr<WorkQueueStatResponse>("0a0d 1a0b08ff91b8c398feffffff01"),
            "timestamp: &Timestamp{Seconds:-62135596801, Nanos:0} before 0001-01-01");
  // The job's content starts with key 0e, field 1 with wire type 6. The inner error reaches the
  // caller without a prefix.
  EXPECT_EQ(DecErr<WorkQueuePushBatchRequest>("0a02 0e00"), "proto: can't skip unknown wire type 6");
}

TEST(Workqueue, EncodeInvalidTimeFails) {
  WorkQueueCleanRequest c;
  // One past the limit, which is thus 253402300799.
  c.UpdatedBefore = Time::Unix(minwire::kMaxTimestampSeconds + 1, 0);
  // Starts with content so that the last check can show that a failed append leaves the caller's
  // buffer as it was.
  Bytes buf = {1, 2, 3};
  errs::Error err = c.MarshalAppend(buf);
  EXPECT_EQ(err.Text(), "timestamp: &Timestamp{Seconds:253402300800, Nanos:0} after 10000-01-01");
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
}

TEST(Workqueue, ResetMergeTextDiscard) {
  // Field 8 is undeclared, and 5a is field 11 with a length-delimited type where a varint is
  // expected; both are retained. The text form shows neither.
  auto j = Dec<RepairJob>("1005 4001 5a00");
  EXPECT_EQ(j.String(), "position:5");
  EXPECT_FALSE(j.unknown_fields_.empty());
  j.DiscardUnknown();
  EXPECT_TRUE(j.unknown_fields_.empty());

  WorkQueuePushBatchRequest a, b;
  a.Jobs.resize(1);
  b.Jobs.resize(2);
  b.Jobs[1].Position = 9;
  // Merging appends repeated elements instead of replacing them: one job plus two makes three, in
  // that order.
  a.MergeFrom(b);
  EXPECT_EQ(a.Jobs.size(), 3u);
  EXPECT_EQ(a.String(), "jobs:{} jobs:{} jobs:{position:9}");

  WorkQueuePopRequest p = Dec<WorkQueuePopRequest>("0a0101 18 05");
  p.Reset();
  EXPECT_EQ(Enc(p), "");

  WorkQueueInspectResponse ir;
  // The getter gives null for an absent job and does not create one.
  EXPECT_EQ(ir.GetJob(), nullptr);
  EXPECT_FALSE(ir.GetFound());
}

TEST(Workqueue, JSON) {
  RepairJob j;
  j.StreamId = {0xfb, 0xff};
  j.Position = UINT64_MAX;
  j.Health = std::numeric_limits<double>::infinity();
  // 20000000 ns is 0.02 s. Output uses three fraction digits, ".020", while input also takes
  // ".02".
  j.UpdatedAt = Time::Unix(1, 20000000);
  j.NumOutOfPlacement = -2;
  EXPECT_EQ(*j.JSONMarshal(),
            R"({"health":"Infinity","numOutOfPlacement":-2,"position":"18446744073709551615","streamId":"+/8=","updatedAt":"1970-01-01T00:00:01.020Z"})");
  RepairJob back;
  // Reading accepts more than is written: the schema's snake_case name, URL-safe base64 without
  // padding, and a 64-bit number without quotes. The same bytes must result.
  ASSERT_FALSE(back.JSONUnmarshal(R"({"stream_id":"-_8","position":18446744073709551615,"health":"Infinity",
                                       "updatedAt":"1970-01-01T00:00:01.02Z","numOutOfPlacement":-2})"));
  EXPECT_EQ(Enc(back), Enc(j));
  // The always-present time appears in JSON even at its zero value, like in the binary form.
  WorkQueueCleanRequest c;
  EXPECT_EQ(*c.JSONMarshal(), R"({"updatedBefore":"0001-01-01T00:00:00Z"})");

  // Out-of-range input is refused, not cut down: -1 for an unsigned field and 4294967296 for a
  // 32-bit one. The message uses the JSON name of the field.
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {R"({"bogus":1})", "json: unknown field \"bogus\""},
      {R"({"position":-1})", "json: invalid value for field position"},
      {R"({"placement":"x"})", "json: invalid value for field placement"},
      {R"({"placement":4294967296})", "json: invalid value for field placement"},
      {R"({"streamId":"!!"})", "json: invalid value for field streamId"},
      {R"({"insertedAt":"10000-01-01T00:00:00Z"})", "json: invalid value for field insertedAt"},
      {R"([1])", "json: not an object"},
  };
  for (const auto& cs : cases) {
    RepairJob m;
    EXPECT_EQ(m.JSONUnmarshal(cs.json).Text(), cs.err) << cs.json;
  }
  RepairJob m;
  // Only the prefix is compared for broken syntax; the rest of the text is left open.
  EXPECT_TRUE(m.JSONUnmarshal("{").Text().rfind("json: ", 0) == 0);
}

TEST(Workqueue, EncodingAndDescription) {
  const auto& enc = vrelEncoding_File_workqueue_proto::Get();
  WorkQueuePopRequest pop;
  pop.Limit = 10;
  // Starts non-empty to show that the encoding appends after existing bytes.
  std::vector<uint8_t> buf = {0xee};
  ASSERT_FALSE(enc.MarshalAppend(buf, pop));
  EXPECT_EQ(ToHex(buf), "ee180a");
  WorkQueuePopRequest back;
  back.Limit = 99;
  back.IncludedPlacements = {1};
  ASSERT_FALSE(enc.Unmarshal(Bytes{0x18, 0x03}, back));
  EXPECT_EQ(back.Limit, 3);
  EXPECT_TRUE(back.IncludedPlacements.empty());  // reset first

  // Methods are addressed by index, so their order is part of what is tested: names[i] must match
  // entry i.
  VRELWorkQueueDescription d;
  EXPECT_EQ(d.NumMethods(), 13);
  const char* names[] = {"Push", "PushBatch", "Pop", "Peek", "Delete", "Len", "Inspect", "Stat", "Truncate",
                         "Clean", "Trim", "TestingSetAttemptedTime", "TestingSetUpdatedTime"};
  for (int i = 0; i < 13; i++) {
    vrel::MethodEntry e = d.Method(i);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.rpc, std::string("/workqueue.WorkQueue/") + names[i]);
    // The description must point to the very object that Get returns, not to an equal one.
    EXPECT_EQ(e.encoding, &enc);
    EXPECT_EQ(e.method.num_params, 3);
    EXPECT_EQ(e.method.num_results, 2);
    EXPECT_TRUE(e.receiver);
  }
  // Index 5 is Len. The factory returns a base pointer, so the cast checks the concrete request
  // type.
  auto len_req = d.Method(5).method.new_request();
  EXPECT_NE(dynamic_cast<WorkQueueLengthRequest*>(len_req.get()), nullptr);
  // Indexes just outside 0 to 12 give an entry with ok false and an empty path instead of failing.
  EXPECT_FALSE(d.Method(13).ok);
  EXPECT_FALSE(d.Method(-1).ok);
  EXPECT_TRUE(d.Method(13).rpc.empty());
}

}  // namespace
}  // namespace internalpb
