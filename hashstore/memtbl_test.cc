/*
 * Drives a table of 64-byte record blocks, from a single index group up to whole files that are
 * built, closed and reopened. Several tests take one path: a constructor appends records, Done
 * hands over the table, and a second handle on the same path checks the file size and the state
 * that opening rebuilds from the blocks. An errs::Error is true when it holds an error, so
 * ASSERT_FALSE on one means success, while an errs::Result is true on success. Other tests force
 * limits, damage, failed writes and cancellation.
 */
#include "hashstore/memtbl.h"

#include <map>

#include <gtest/gtest.h>

#include "hashstore/testutil_test.h"

// The too-large index test asks for more memory than exists; the sanitizers must let the
// allocation fail instead of stopping the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace hashstore {
namespace {

using testing::KeyOf;
using testing::MakeReadOnly;
using testing::MakeRecord;
using testing::OpenRW;
using testing::TempDir;

const context::Context kBg = context::Background();

// A key with the given short key (bytes 27..31) and a distinguishing prefix.
PieceID KeyWithShort(uint64_t prefix, uint64_t short_key) {
  // The loop overwrites the last five bytes of the prefixed key, low byte first: 0x1122334455 puts
  // 0x55 in k[27] and 0x11 in k[31]. Equal short keys with different prefixes therefore clash in
  // the index yet stay distinct keys.
  PieceID k = KeyOf(prefix);
  for (int i = 0; i < 5; i++) k[27 + i] = static_cast<uint8_t>(short_key >> (8 * i));
  return k;
}

// Collects the reported blocks with their indexes, so a gap left by a damaged block can be seen. A
// failing range is recorded as a test failure, not returned.
std::vector<std::pair<memtblIdx, Record>> Blocks(MemTbl& m) {
  std::vector<std::pair<memtblIdx, Record>> out;
  EXPECT_FALSE(m.rangeWithIdxLocked(kBg, [&](const context::Context&, memtblIdx k,
                                             const Record& r) -> errs::Result<bool> {
    out.emplace_back(k, r);
    return true;
  }));
  return out;
}

TEST(FlatGroup, FindFillsInOrder) {
  internal::flatGroup g{};
  for (uint64_t i = 0; i < 8; i++) {
    auto sk = internal::ShortKey::Of(KeyWithShort(0, 0x100 * i + 0x80));  // same control byte
    auto [entry, exists] = g.find(sk);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, static_cast<int>(i));
    EXPECT_FALSE(exists);
    internal::flatOp op{&g, entry, sk, false};
    op.set(static_cast<uint32_t>(i + 10));
  }
  EXPECT_EQ(g.Used(), 8);
  for (uint64_t i = 0; i < 8; i++) {
    auto [entry, exists] = g.find(internal::ShortKey::Of(KeyWithShort(0, 0x100 * i + 0x80)));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(exists);
    EXPECT_EQ(g.Value(*entry), i + 10);
  }
  // All eight entries are taken, so an absent short key gets no entry at all, while the empty
  // group below offers entry 0.
  EXPECT_FALSE(g.find(internal::ShortKey::Of(KeyWithShort(0, 0x99))).first);
  // An all-zero short key never matches a free entry.
  internal::flatGroup empty{};
  auto [entry, exists] = empty.find(internal::ShortKey::Of(KeyWithShort(0, 0)));
  EXPECT_EQ(entry, 0);
  EXPECT_FALSE(exists);
}

TEST(MemTbl, CreateAndReopenEmpty) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateMemTbl(kBg, fh, 14, 3, false, true);
  ASSERT_TRUE(c) << c.error().Text();
  auto t = (*c)->Done(kBg);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Close());
  auto raw = OpenRW(dir.Path("hashtbl"));
  // An empty table is the header block alone; the index lives in memory and takes no room in the
  // file.
  EXPECT_EQ(*raw->Size(), 4096);
  auto m = OpenMemTbl(kBg, raw, false, false);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->first->NextIdx(), 0u);
  EXPECT_EQ(m->first->Header(), (TblHeader{.Created = 3, .HashKey = true, .Kind = TableKind::MemTbl, .LogSlots = 14}));
  EXPECT_TRUE(m->second.empty());
  ASSERT_FALSE(m->first->Close());
}

TEST(MemTbl, OpenAndCreateErrors) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("t"));
  // 13 and 57 lie just outside the accepted range: other tests build with 14, and 56 gets past
  // this check and fails later, at allocation.
  EXPECT_EQ(CreateMemTbl(kBg, fh, 13, 0, false, false).error().Text(), "hashstore: logSlots too small: logSlots=13");
  EXPECT_EQ(CreateMemTbl(kBg, fh, 57, 0, false, false).error().Text(), "hashstore: logSlots too large: logSlots=57");
  ASSERT_FALSE(fh->Truncate(100));
  EXPECT_EQ(OpenMemTbl(kBg, fh, false, false).error().Text(), "hashstore: memtbl size too small for header: size=100");
  ASSERT_FALSE(fh->Truncate(4096));
  // This header is well formed with a matching checksum, so the kind alone causes the rejection.
  // The 60 below likewise gets past the checksum and fails on the slot limit.
  ASSERT_FALSE(WriteTblHeader(*fh, TblHeader{.HashKey = true, .Kind = TableKind::HashTbl, .LogSlots = 14}));
  EXPECT_EQ(OpenMemTbl(kBg, fh, false, false).error().Text(), "hashstore: invalid kind: 0");
  ASSERT_FALSE(WriteTblHeader(*fh, TblHeader{.HashKey = true, .Kind = TableKind::MemTbl, .LogSlots = 60}));
  EXPECT_EQ(OpenMemTbl(kBg, fh, false, false).error().Text(), "hashstore: logSlots too large: logSlots=60");
  EXPECT_FALSE(fh->Sync());  // still open
}

TEST(MemTbl, TooLargeIndexFailsCleanly) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("t"));
  // 56 still passes the range check. The index then needs 2^56 slots of 10 bytes each, which gives
  // the 720575940379279360 bytes in the message.
  auto c = CreateMemTbl(kBg, fh, 56, 0, false, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "hashstore: unable to allocate memtbl index: logSlots=56 bytes=720575940379279360");
  EXPECT_FALSE(fh->Sync());
}

TEST(MemTbl, ClashingShortKeysAndRepeats) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateMemTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  MemTbl* m = (*c)->table();
  PieceID a = KeyWithShort(1, 0x1122334455);
  PieceID b = KeyWithShort(2, 0x1122334455);
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(a, 0, 1, 512, Expiration::New(30, false).value)), true);
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(b, 600, 1, 512)), true);
  // The shared index entry now holds only the marker, and the block numbers 0 and 1 are found by
  // the whole key instead.
  EXPECT_EQ(m->IndexValue(a), kCollisionMarker);
  EXPECT_EQ(m->CollisionValue(a), 0u);
  EXPECT_EQ(m->CollisionValue(b), 1u);
  // The first key again: merged with its stored record, appended as a third block.
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(a, 1200, 1, 512, Expiration::New(20, false).value)), true);
  EXPECT_EQ(m->CollisionValue(a), 2u);
  // A plain key twice: two blocks, the index at the second.
  PieceID d = KeyWithShort(3, 0x77);
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(d, 1800, 2)), true);
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(d, 2900, 2)), true);
  EXPECT_EQ(m->IndexValue(d), 4u);
  EXPECT_EQ(m->NextIdx(), 5u);
  auto t = (*c)->Done(kBg);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Close());

  auto raw = OpenRW(dir.Path("hashtbl"));
  // Five appends make five blocks, repeats included. No index is stored, so the lookups below test
  // what opening rebuilt.
  EXPECT_EQ(*raw->Size(), 4096 + 5 * 64);
  auto o = OpenMemTbl(kBg, raw, false, false);
  ASSERT_TRUE(o) << o.error().Text();
  MemTbl& back = *o->first;
  EXPECT_EQ(back.NextIdx(), 5u);
  EXPECT_EQ(back.IndexValue(a), kCollisionMarker);
  EXPECT_EQ(back.CollisionValue(a), 2u);
  EXPECT_EQ(back.CollisionValue(b), 1u);
  EXPECT_EQ(back.IndexValue(d), 4u);
  auto blocks = Blocks(back);
  ASSERT_EQ(blocks.size(), 5u);
  // Block 2 was appended with day 20, but merging with the stored day 30 kept the later one. Its
  // offset is still the new 1200, as the tail of log 1 shows below.
  EXPECT_EQ(blocks[2].second.Expires, Expiration::New(30, false));
  Record r;
  ASSERT_FALSE(back.readRecord(kBg, 4, r));
  EXPECT_EQ(r.Offset, 2900u);
  // The second half of the open result maps a log to its tail, greatest offset first: log 2 got
  // 1800 and 2900.
  EXPECT_EQ(o->second[2].entries[0].Offset, 2900u);
  EXPECT_EQ(o->second[1].entries[0].Offset, 1200u);
  ASSERT_FALSE(back.Close());
}

TEST(MemTbl, PartialTailDamagedBlockAndChecksumFailure) {
  TempDir dir;
  {
    auto fh = OpenRW(dir.Path("hashtbl"));
    auto c = CreateMemTbl(kBg, fh, 14, 0, false, false);
    ASSERT_TRUE(c);
    for (uint64_t i = 0; i < 3; i++) ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyOf(i, 0x10), i * 100, 1)), true);
    ASSERT_FALSE((*(*c)->Done(kBg))->Close());
  }
  auto raw = OpenRW(dir.Path("hashtbl"));
  std::array<std::byte, 10> tail;
  tail.fill(std::byte{1});
  // Ten bytes are less than one block, like an append cut short; opening trims the file back to
  // 4096 + 192 = 4288 bytes.
  ASSERT_FALSE(raw->WriteAt(tail, 4096 + 3 * 64));
  // The byte at 4096 + 64 + 3 belongs to the key of block 1, so its stored checksum no longer
  // matches.
  std::array<std::byte, 1> flip{std::byte{0xff}};
  ASSERT_FALSE(raw->WriteAt(flip, 4096 + 64 + 3));  // damage block 1
  auto o = OpenMemTbl(kBg, raw, false, false);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(*raw->Size(), 4096 + 3 * 64);
  // The damaged block keeps its number: the next index is 3, not 2, and the later block stays at
  // 2.
  EXPECT_EQ(o->first->NextIdx(), 3u);
  auto blocks = Blocks(*o->first);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].first, 0u);
  EXPECT_EQ(blocks[1].first, 2u);
  Record r;
  EXPECT_EQ(o->first->readRecord(kBg, 1, r).Text(), "hashstore: record 1 checksum failed");
  // Appends after Done are written at once, at the end.
  ASSERT_EQ(*o->first->insertLocked(kBg, MakeRecord(KeyOf(9, 0x10), 900, 1)), true);
  EXPECT_EQ(*raw->Size(), 4096 + 4 * 64);
  ASSERT_FALSE(o->first->Close());
  EXPECT_FALSE(o->first->Close());
}

TEST(MemTbl, CountLimitAndFullIndex) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateMemTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  // 16384 distinct short keys fill every group.
  for (uint64_t i = 0; i < 16384; i++) {
    // The multiplier makes all the short keys differ; the last one, for i = 16383, is 0x3fff4000,
    // well within five bytes.
    ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyWithShort(i, i * 0x10001 + 1), i, 1)), true) << i;
  }
  // This short key is new and finds no free entry, so the record is refused with false, which is
  // not an error.
  EXPECT_EQ(*(*c)->Append(kBg, MakeRecord(KeyWithShort(1, 0xfffffffff0), 1, 1)), false);
  // idx is 2^14: a present key is still appended; then idx is above it and nothing is.
  PieceID present = KeyWithShort(7, 7 * 0x10001 + 1);
  EXPECT_EQ(*(*c)->Append(kBg, MakeRecord(present, 99, 1)), true);
  EXPECT_EQ(*(*c)->Append(kBg, MakeRecord(present, 98, 1)), false);
  auto t = (*c)->Done(kBg);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Close());
  auto raw = OpenRW(dir.Path("hashtbl"));
  EXPECT_EQ(*raw->Size(), 4096 + 16385 * 64);
  auto o = OpenMemTbl(kBg, raw, false, false);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first->IndexValue(present), 16384u);
  ASSERT_FALSE(o->first->Close());
}

TEST(MemTbl, FailedFlushIsKeptAndCancelDropsBuffer) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateMemTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  // The record waits in a buffer, so the append succeeds and the write failure only surfaces at
  // Done.
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyOf(1), 1, 1)), true);
  ASSERT_TRUE(MakeReadOnly(*fh, dir.Path("hashtbl")));
  auto done = (*c)->Done(kBg);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), fmt::format("write {}: bad file descriptor", dir.Path("hashtbl")));
  auto again = (*c)->Append(kBg, MakeRecord(KeyOf(2), 1, 1));
  ASSERT_FALSE(again);
  // The first failure sticks: later appends return that same error, and Cancel does not replace it
  // with the already-done one.
  EXPECT_TRUE(again.error().SameAs(done.error()));
  (*c)->Cancel();
  EXPECT_EQ((*c)->Append(kBg, MakeRecord(KeyOf(2), 1, 1)).error().Text(), done.error().Text());

  // Cancel before Done loses the waiting records but leaves a valid table.
  auto fh2 = OpenRW(dir.Path("second"));
  auto c2 = CreateMemTbl(kBg, fh2, 14, 0, false, false);
  ASSERT_TRUE(c2);
  ASSERT_EQ(*(*c2)->Append(kBg, MakeRecord(KeyOf(1), 1, 1)), true);
  (*c2)->Cancel();
  EXPECT_EQ((*c2)->Append(kBg, MakeRecord(KeyOf(1), 1, 1)).error().Text(), "hashstore: constructor already done");
  // The header was written when the table was created, so the file opens although no record
  // reached it.
  auto o = OpenMemTbl(kBg, OpenRW(dir.Path("second")), false, false);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first->NextIdx(), 0u);
  ASSERT_FALSE(o->first->Close());
}

}  // namespace
}  // namespace hashstore
