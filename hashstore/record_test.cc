/*
 * Pins the record and header formats byte by byte and checks the rules around them: which damage
 * is noticed, how expirations merge, how kinds are named and which records a tail keeps. The
 * expected bytes are written out by hand and the sums come straight from the hash library, so a
 * change made alike in writing and reading still fails. Calls such as Set and WriteAt return an
 * errs::Error, which is true when it holds an error, so EXPECT_FALSE there means success.
 */
#include "hashstore/record.h"

#include <xxhash.h>

#include <cstring>

#include <gtest/gtest.h>

#include "hashstore/testutil_test.h"

namespace hashstore {
namespace {

using testing::OpenRW;
using testing::TempDir;

// Within each field no two stored bytes are equal, so a swapped or shifted byte shows. The values
// also fit their stored widths, 0x123456 being below 2^23, so a round trip gives back an equal
// record.
Record Sample() {
  Record r;
  for (int i = 0; i < 32; i++) r.Key[i] = static_cast<uint8_t>(i + 1);
  r.Offset = 0x0000a1a2a3a4a5a6ull;
  r.Log = 0xb1b2b3b4b5b6b7b8ull;
  r.Length = 0xc1c2c3c4u;
  r.Created = 0x123456;
  r.Expires.value = 0x654321;
  return r;
}

TEST(Record, ByteLayout) {
  std::array<std::byte, 64> b;
  Sample().WriteTo(b);
  std::array<uint8_t, 56> want = {};
  for (int i = 0; i < 32; i++) want[i] = static_cast<uint8_t>(i + 1);
  const uint8_t rest[] = {0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1,                  // offset, 48 bits LE
                          0xb8, 0xb7, 0xb6, 0xb5, 0xb4, 0xb3, 0xb2, 0xb1,      // log LE
                          0xc4, 0xc3, 0xc2, 0xc1,                              // length LE
                          0x56, 0x34, 0x12,                                    // created LE
                          0x21, 0x43, 0x65};                                   // expires LE
  std::memcpy(want.data() + 32, rest, sizeof(rest));
  EXPECT_EQ(std::memcmp(b.data(), want.data(), 56), 0);
  // Hashing the hand-written bytes, not b, keeps this check independent of WriteTo.
  uint64_t sum = XXH3_64bits(want.data(), 56) >> 1;
  for (int i = 0; i < 8; i++) EXPECT_EQ(static_cast<uint8_t>(b[56 + i]), static_cast<uint8_t>(sum >> (8 * i)));

  Record back;
  EXPECT_TRUE(back.ReadFrom(b));
  EXPECT_EQ(back, Sample());
}

TEST(Record, TruncatedFields) {
  Record r = Sample();
  // Each value is one bit too wide for what is written: 2^48 + 5 comes back as 5, 2^23 + 1 as 1
  // and 2^24 + 7 as 7.
  r.Offset = (uint64_t{1} << 48) + 5;
  r.Created = (1u << 23) + 1;
  r.Expires.value = (1u << 24) + 7;
  std::array<std::byte, 64> b;
  r.WriteTo(b);
  Record back;
  ASSERT_TRUE(back.ReadFrom(b));
  EXPECT_EQ(back.Offset, 5u);
  EXPECT_EQ(back.Created, 1u);
  EXPECT_EQ(back.Expires.value, 7u);

  // A stored 24-bit created with its top bit set reads back with that bit.
  b[52] = std::byte{0x80};
  // Without a new checksum ReadFrom would return false. Byte 52 is the top byte of created, whose
  // low byte is still 1, hence 0x800001.
  uint64_t sum = RecordChecksum(b);
  for (int i = 0; i < 8; i++) b[56 + i] = static_cast<std::byte>(sum >> (8 * i));
  ASSERT_TRUE(back.ReadFrom(b));
  EXPECT_EQ(back.Created, 0x800001u);
}

TEST(Record, ChecksumCoversEveryBit) {
  std::array<std::byte, 64> good;
  Sample().WriteTo(good);
  ASSERT_TRUE(RecordValid(good));
  // Bits 448 to 511 are the checksum itself, so damage to the stored sum is covered too; even its
  // top bit, which the shift keeps at 0, must match.
  for (int bit = 0; bit < 64 * 8; bit++) {
    auto b = good;
    b[bit / 8] ^= static_cast<std::byte>(1 << (bit % 8));
    Record r;
    EXPECT_FALSE(r.ReadFrom(b)) << "bit " << bit;
  }
  std::array<std::byte, 64> zero{};
  Record r;
  EXPECT_FALSE(r.ReadFrom(zero));
  // ReadFrom fills the fields whatever the checksum.
  auto bad = good;
  bad[63] ^= std::byte{0x80};
  EXPECT_FALSE(r.ReadFrom(bad));
  EXPECT_EQ(r, Sample());
}

TEST(Record, String) {
  EXPECT_EQ(Record{}.String(),
            "{key:0000000000000000000000000000000000000000000000000000000000000000 offset:0 log:0 length:0 "
            "created:0 (1970-01-01) expires:0 (1970-01-01) trash:false}");
  Record r = Sample();
  r.Created = 19723;  // 2024-01-01
  // The stored value is 19724 * 2 + 1 = 39449; the text shows the day and the flag apart.
  r.Expires = Expiration::New(19724, true);
  EXPECT_EQ(r.String(),
            "{key:0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 offset:177719902250406 "
            "log:12804494279291877304 length:3250766788 created:19723 (2024-01-01) expires:19724 (2024-01-02) "
            "trash:true}");
}

TEST(Expiration, MaxExpiration) {
  auto day = [](uint32_t d) { return Expiration::New(d, false); };
  auto trash = [](uint32_t d) { return Expiration::New(d, true); };
  // The mixed cases tell the rule from a plain maximum: trash(10) is 21 and day(20) is 40, yet the
  // trash one must win.
  struct Case {
    Expiration a, b, want;
  } cases[] = {
      {Expiration{}, day(5), Expiration{}},  {day(5), Expiration{}, Expiration{}},
      {trash(10), day(20), trash(10)},       {day(20), trash(10), trash(10)},
      {day(10), day(20), day(20)},           {trash(10), trash(20), trash(20)},
      {day(30), day(20), day(30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaxExpiration(c.a, c.b), c.want) << c.a.value << " " << c.b.value;
  }
  EXPECT_TRUE(trash(3).Trash());
  EXPECT_EQ(trash(3).Day(), 3u);
  EXPECT_EQ(DateToTime(1).time_since_epoch().count(), 86400);
}

TEST(TableKind, Strings) {
  EXPECT_EQ(String(TableKind::HashTbl), "HashTbl");
  EXPECT_EQ(String(TableKind::MemTbl), "MemTbl");
  EXPECT_EQ(String(static_cast<TableKind>(7)), "TableKind(7)");
  TableKindCfg cfg;
  EXPECT_EQ(cfg.String(), "HashTbl");
  EXPECT_FALSE(cfg.Set("memtbl"));
  EXPECT_EQ(cfg.Kind, TableKind::MemTbl);
  EXPECT_FALSE(cfg.Set("HashTbl"));
  EXPECT_EQ(cfg.Kind, TableKind::HashTbl);
  EXPECT_TRUE(cfg.Set("btree"));
}

TEST(RecordTail, PushKeepsGreatestOffsets) {
  RecordTail t;
  // The first five fill the empty entries and 60 replaces 10. The 5 pushed next is below the
  // smallest one kept, 20, and is dropped.
  for (uint64_t off : {10, 20, 30, 40, 50, 60}) t.Push(testing::MakeRecord(testing::KeyOf(off), off, 1));
  t.Push(testing::MakeRecord(testing::KeyOf(5), 5, 1));
  t.Sort();
  std::vector<uint64_t> got;
  for (const auto& r : t.entries) got.push_back(r.Offset);
  EXPECT_EQ(got, (std::vector<uint64_t>{60, 50, 40, 30, 20}));

  RecordTail two;
  two.Push(testing::MakeRecord(testing::KeyOf(1), 7, 1));
  two.Push(testing::MakeRecord(testing::KeyOf(2), 7, 1));
  two.Sort();
  EXPECT_EQ(two.entries[0].Key, testing::KeyOf(2));  // equal offsets: descending key
  EXPECT_EQ(two.entries[1].Key, testing::KeyOf(1));
  EXPECT_TRUE(two.entries[2].IsZero());
}

// Which entry a push replaces: the last empty one, else the first with the smallest offset, and
// only when the new offset is at least that one's (equal offsets replace).
TEST(RecordTail, PushPicksItsEntry) {
  // These keys differ from the pushed KeyOf(1), so replacing an equal offset is visible, and
  // rec(0) does not pass for an empty entry.
  auto rec = [](uint64_t off) { return testing::MakeRecord(testing::KeyOf(1000 + off), off, 1); };
  const Record kNone{};
  struct Case {
    std::string name;
    std::array<Record, 5> before;
    uint64_t push;
    int replaced;  // -1: none
  } cases[] = {
      {"equal to the smallest, which two share", {rec(10), rec(20), rec(10), rec(30), rec(40)}, 10, 0},
      {"smallest later on", {rec(20), rec(30), rec(10), rec(10), rec(40)}, 15, 2},
      {"below the smallest", {rec(10), rec(20), rec(10), rec(30), rec(40)}, 9, -1},
      {"last empty entry, offset 0", {rec(5), kNone, rec(7), kNone, rec(9)}, 0, 3},
      {"first entry empty", {kNone, rec(0), rec(20), rec(30), rec(40)}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordTail t;
    t.entries = c.before;
    Record r = testing::MakeRecord(testing::KeyOf(1), c.push, 1);
    t.Push(r);
    auto want = c.before;
    if (c.replaced >= 0) want[static_cast<size_t>(c.replaced)] = r;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(t.entries[i], want[i]) << i;
  }
}

TEST(TblHeader, LayoutAndChecks) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("t"));
  TblHeader h{.Created = 0x01020304, .HashKey = true, .Kind = TableKind::MemTbl, .LogSlots = 0x1122334455667788};
  ASSERT_FALSE(WriteTblHeader(*fh, h));
  std::array<std::byte, kHeaderSize> b;
  ASSERT_FALSE(fh->ReadAt(b, 0));
  const uint8_t head[] = {'H', 'T', 'B', 'L', 1, 2, 3, 4, 1, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(b.data(), head, sizeof(head)), 0);
  // The fields take 4 + 4 + 1 + 1 + 8 = 18 bytes; the rest up to the checksum at 4088 must be
  // zero.
  for (size_t i = 18; i < 4088; i++) ASSERT_EQ(b[i], std::byte{0}) << i;
  uint64_t sum = XXH3_64bits(b.data(), 4088);
  for (int i = 0; i < 8; i++) EXPECT_EQ(static_cast<uint8_t>(b[4088 + i]), static_cast<uint8_t>(sum >> (8 * (7 - i))));
  auto back = ReadTblHeader(*fh);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, h);
  // The position did not move.
  EXPECT_EQ(*fh->Seek(0, SEEK_CUR), 0);

  // Damages a new copy of the good header on each call, so the changes do not add up, and returns
  // the text of the resulting error.
  auto corrupt = [&](size_t at, uint8_t x) {
    auto c = b;
    c[at] ^= static_cast<std::byte>(x);
    EXPECT_FALSE(fh->WriteAt(c, 0));
    auto r = ReadTblHeader(*fh);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().Text();
  };
  // Damage in the body changes the computed sum, which is printed second.
  EXPECT_EQ(corrupt(100, 1), fmt::format("hashstore: invalid header checksum: {:x} != {:x}", sum, XXH3_64bits(
      [&] { auto c = b; c[100] ^= std::byte{1}; return c; }().data(), 4088)));
  // Byte 4089 is the second highest of the big-endian sum, so the stored value, printed first,
  // changes in bits 48 to 55.
  EXPECT_EQ(corrupt(4089, 0xff), fmt::format("hashstore: invalid header checksum: {:x} != {:x}",
                                             sum ^ (uint64_t{0xff} << 48), sum));
  // The mask turns 'H' into 0x01. The checksum is wrong as well, but the first four bytes are
  // checked earlier.
  EXPECT_EQ(corrupt(0, 'H' ^ 0x01), "hashstore: invalid header: \"\\x01TBL\"");

  // A file shorter than the header block fails in the read, before any field is looked at.
  ASSERT_FALSE(fh->Truncate(100));
  auto short_read = ReadTblHeader(*fh);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().Text(), "hashstore: unable to read header: EOF");
}

}  // namespace
}  // namespace hashstore
