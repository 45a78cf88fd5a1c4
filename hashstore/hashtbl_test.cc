#include "hashstore/hashtbl.h"

#include <xxhash.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "hashstore/testutil_test.h"

namespace hashstore {
namespace {

using testing::KeyOf;
using testing::MakeReadOnly;
using testing::MakeRecord;
using testing::OpenRW;
using testing::TempDir;

const context::Context kBg = context::Background();

uint64_t Home(const PieceID& key, uint64_t logSlots) { return XXH3_64bits(key.data(), 32) >> (64 - logSlots); }

// A key whose home slot is `slot` in a table of 2^logSlots slots.
PieceID KeyWithHome(uint64_t slot, uint64_t logSlots, uint64_t start = 0) {
  for (uint64_t n = start;; n++) {
    if (Home(KeyOf(n), logSlots) == slot) return KeyOf(n);
  }
}

std::map<PieceID, Record> Contents(HashTbl& t) {
  std::map<PieceID, Record> out;
  EXPECT_FALSE(t.Range(kBg, [&](const context::Context&, const Record& r) -> errs::Result<bool> {
    EXPECT_TRUE(out.emplace(r.Key, r).second);
    return true;
  }));
  return out;
}

std::vector<std::byte> FileBytes(const std::string& path) {
  auto f = OpenRW(path);
  std::vector<std::byte> bytes(static_cast<size_t>(*f->Size()));
  EXPECT_FALSE(f->ReadAt(bytes, 0));
  return bytes;
}

Record SlotAt(File& f, uint64_t slot, bool* valid = nullptr) {
  std::array<std::byte, 64> b;
  EXPECT_FALSE(f.ReadAt(b, static_cast<int64_t>(4096 + 64 * slot)));
  Record r;
  bool ok = r.ReadFrom(b);
  if (valid) *valid = ok;
  return r;
}

TEST(HashTbl, CreateEmptyAndReopen) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateHashTbl(kBg, fh, 14, 7, false, true);
  ASSERT_TRUE(c) << c.error().Text();
  auto t = (*c)->Done(kBg);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Close());
  EXPECT_EQ((*c)->Done(kBg).error().Text(), "hashstore: constructor already done");

  auto again = OpenRW(dir.Path("hashtbl"));
  EXPECT_EQ(*again->Size(), 1052672);
  auto opened = OpenHashTbl(kBg, again, false, false);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->second.empty());
  EXPECT_EQ(opened->first->LogSlots(), 14u);
  EXPECT_EQ(opened->first->Header(),
            (TblHeader{.Created = 7, .HashKey = true, .Kind = TableKind::HashTbl, .LogSlots = 14}));
  EXPECT_TRUE(Contents(*opened->first).empty());
  ASSERT_FALSE(opened->first->Close());
}

TEST(HashTbl, CreateAndOpenAreMeasured) {
  auto& scope = metrics::Default().ScopeNamed("hashstore");
  auto& create = scope.GetFunc("CreateHashTbl");
  auto& open = scope.GetFunc("OpenHashTbl");
  int64_t created = create.Successes(), create_errors = create.Errors(), opened = open.Successes();
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  ASSERT_FALSE(CreateHashTbl(kBg, fh, 13, 0, false, false));
  auto c = CreateHashTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  ASSERT_FALSE((*(*c)->Done(kBg))->Close());
  auto o = OpenHashTbl(kBg, OpenRW(dir.Path("hashtbl")), false, false);
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->first->Close());
  EXPECT_EQ(create.Successes(), created + 1);
  EXPECT_EQ(create.Errors(), create_errors + 1);
  EXPECT_EQ(open.Successes(), opened + 1);  // creating does not open by reading the slots back
}

TEST(HashTbl, CreateChecksLogSlots) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  EXPECT_EQ(CreateHashTbl(kBg, fh, 13, 0, false, false).error().Text(), "hashstore: logSlots too small: logSlots=13");
  EXPECT_EQ(CreateHashTbl(kBg, fh, 57, 0, false, false).error().Text(), "hashstore: logSlots too large: logSlots=57");
  EXPECT_EQ(*fh->Size(), 0);
}

TEST(HashTbl, OpenRejectsBadFiles) {
  TempDir dir;
  auto make = [&](int64_t size, TblHeader h) {
    auto fh = OpenRW(dir.Path("t"));
    EXPECT_FALSE(fh->Truncate(0));
    EXPECT_FALSE(fh->Truncate(size));
    EXPECT_FALSE(WriteTblHeader(*fh, h));
    return fh;
  };
  const int64_t good = 4096 + 64 * 16384;
  TblHeader h{.HashKey = true, .Kind = TableKind::HashTbl, .LogSlots = 14};
  struct Case {
    int64_t size;
    TblHeader header;
    std::string want;
  } cases[] = {
      {good + 64, h, "hashstore: logSlots calculation mismatch: size=1052736 logSlots=14"},
      {4607, h, "hashstore: hashtbl file too small: size=4607"},
      {4096 + 64 * 8192, h, "hashstore: logSlots too small: logSlots=13"},
      {good, TblHeader{.HashKey = true, .Kind = TableKind::MemTbl, .LogSlots = 14}, "hashstore: invalid kind: 1"},
      {good, TblHeader{.HashKey = true, .Kind = TableKind::HashTbl, .LogSlots = 15},
       "hashstore: logSlots mismatch: header=15 file=14"},
      {good, TblHeader{.HashKey = true, .Kind = TableKind::HashTbl, .LogSlots = 0}, ""},
  };
  for (const auto& c : cases) {
    auto fh = make(c.size, c.header);
    auto t = OpenHashTbl(kBg, fh, false, false);
    if (c.want.empty()) {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_FALSE(t->first->Close());
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), c.want);
      EXPECT_FALSE(fh->Sync());  // the caller's handle is still open
    }
  }
}

TEST(HashTbl, InsertMergeWrapAndReopen) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateHashTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  auto& ctor = **c;

  const uint64_t last = 16383;
  PieceID a = KeyWithHome(last, 14);
  PieceID b = KeyWithHome(last, 14, 1 + [&] {
    uint64_t n = 0;
    while (KeyOf(n) != a) n++;
    return n;
  }());
  ASSERT_NE(a, b);
  Record ra = MakeRecord(a, 100, 1, 512, Expiration::New(10, false).value);
  Record rb = MakeRecord(b, 700, 1, 512);
  ASSERT_EQ(*ctor.Append(kBg, ra), true);
  ASSERT_EQ(*ctor.Append(kBg, rb), true);  // home slot taken: wraps to slot 0

  // The same key again keeps one slot, takes the new location and merges the expiration.
  Record ra2 = MakeRecord(a, 2000, 2, 1024, Expiration::New(20, false).value);
  ASSERT_EQ(*ctor.Append(kBg, ra2), true);
  std::vector<Record> more;
  for (uint64_t n = 1000; n < 1100; n++) more.push_back(MakeRecord(KeyOf(n, 0xee), n * 10, 1 + n % 3));
  for (const auto& r : more) ASSERT_EQ(*ctor.Append(kBg, r), true);
  auto t = ctor.Done(kBg);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Close());

  auto raw = OpenRW(dir.Path("hashtbl"));
  EXPECT_EQ(SlotAt(*raw, last).Key, a);
  EXPECT_EQ(SlotAt(*raw, 0).Key, b);

  auto opened = OpenHashTbl(kBg, raw, false, false);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto got = Contents(*opened->first);
  EXPECT_EQ(got.size(), 2 + more.size());
  Record wa = ra2;
  wa.Expires = Expiration::New(20, false);
  EXPECT_EQ(got[a], wa);
  EXPECT_EQ(got[b], rb);
  for (const auto& r : more) EXPECT_EQ(got[r.Key], r);
  // Tails hold the greatest offsets of each log, sorted.
  auto& tails = opened->second;
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_EQ(tails[2].entries[0].Offset, 10990u);
  EXPECT_GT(tails[2].entries[0].Offset, tails[2].entries[1].Offset);
  ASSERT_FALSE(opened->first->Close());
}

TEST(HashTbl, FullTableAndDamagedSlots) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateHashTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  for (uint64_t n = 0; n < 16384; n++) ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyOf(n), n, 1)), true);
  EXPECT_EQ(*(*c)->Append(kBg, MakeRecord(KeyOf(99999), 1, 1)), false);
  // A key that is present still finds its slot.
  EXPECT_EQ(*(*c)->Append(kBg, MakeRecord(KeyOf(5), 77, 1)), true);
  ASSERT_TRUE((*c)->Done(kBg));

  // A slot that fails its checksum is empty and gets overwritten.
  auto fh2 = OpenRW(dir.Path("other"));
  auto c2 = CreateHashTbl(kBg, fh2, 14, 0, false, false);
  ASSERT_TRUE(c2);
  PieceID k = KeyOf(42);
  uint64_t home = Home(k, 14);
  std::array<std::byte, 64> junk;
  junk.fill(std::byte{0x5a});
  ASSERT_FALSE(fh2->WriteAt(junk, static_cast<int64_t>(4096 + 64 * home)));
  // The fresh-page shortcut must not hide what is on disk once a page is flushed and reread:
  // here the junk went behind the table's back, so drop the buffer by going through Done.
  auto t2 = (*c2)->Done(kBg);
  ASSERT_TRUE(t2);
  ASSERT_FALSE((*t2)->Close());
  auto raw = OpenRW(dir.Path("other"));
  auto opened = OpenHashTbl(kBg, raw, false, false);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(Contents(*opened->first).empty());
  ASSERT_EQ(*opened->first->insertLocked(kBg, MakeRecord(k, 1, 1)), true);
  bool valid = false;
  EXPECT_EQ(SlotAt(*raw, home, &valid).Key, k);
  EXPECT_TRUE(valid);
  ASSERT_FALSE(opened->first->Close());
}

TEST(HashTbl, CloseOnceAndRangeAfterClose) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateHashTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  HashTbl* h = (*c)->table();
  auto t = (*c)->Done(kBg);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Close());
  EXPECT_FALSE((*t)->Close());
  errs::Error err = h->Range(kBg, [](const context::Context&, const Record&) -> errs::Result<bool> { return true; });
  EXPECT_EQ(err.Text(), "hashstore: hashtbl closed");
  auto ins = h->insertLocked(kBg, MakeRecord(KeyOf(1), 1, 1));
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().Text(), "hashstore: hashtbl closed");
  // The table closed the handle; closing it again reports that.
  EXPECT_EQ(fh->Close().Text(), fmt::format("close {}: file already closed", dir.Path("hashtbl")));
}

TEST(HashTbl, ScatteredAppendsDropTheBigPageBuffer) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateHashTbl(kBg, fh, 16, 0, false, false, /*image_budget=*/0);  // 32 big pages
  ASSERT_TRUE(c);
  auto& ctor = **c;
  auto keyInPage = [&](uint64_t page, uint64_t start) { return KeyWithHome(page * 2048 + 5, 16, start); };
  uint64_t start = 0;
  // Ten scattered appends, then one into the held page: the count starts again.
  for (uint64_t p = 0; p < 10; p++) ASSERT_EQ(*ctor.Append(kBg, MakeRecord(keyInPage(p, start += 200000), p, 1)), true);
  ASSERT_TRUE(ctor.buffered());
  PieceID same = KeyWithHome(9 * 2048 + 6, 16);
  ASSERT_EQ(*ctor.Append(kBg, MakeRecord(same, 1, 1)), true);
  ASSERT_TRUE(ctor.buffered());
  // Eleven scattered appends: the eleventh drops the buffer (the first wrote back a page with
  // two records, so it is not a small write).
  for (uint64_t p = 10; p < 20; p++) {
    ASSERT_EQ(*ctor.Append(kBg, MakeRecord(keyInPage(p, start += 200000), p, 1)), true);
    EXPECT_TRUE(ctor.buffered()) << p;
  }
  ASSERT_EQ(*ctor.Append(kBg, MakeRecord(keyInPage(20, start += 200000), 20, 1)), true);
  EXPECT_FALSE(ctor.buffered());
  // Later appends go straight to the file and read back what is there.
  ASSERT_EQ(*ctor.Append(kBg, MakeRecord(keyInPage(3, start += 200000), 3, 1)), true);
  auto t = ctor.Done(kBg);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Close());
  auto opened = OpenHashTbl(kBg, OpenRW(dir.Path("hashtbl")), false, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Contents(*opened->first).size(), 23u);
  ASSERT_FALSE(opened->first->Close());
}

TEST(HashTbl, FailedFlushIsKeptAndRefusesAppends) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateHashTbl(kBg, fh, 14, 0, false, false, /*image_budget=*/0);
  ASSERT_TRUE(c);
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyWithHome(1, 14), 1, 1)), true);
  // Swap the descriptor for a read-only one: the page write-back fails.
  ASSERT_TRUE(MakeReadOnly(*fh, dir.Path("hashtbl")));
  auto bad = (*c)->Append(kBg, MakeRecord(KeyWithHome(4000, 14), 2, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), fmt::format("hashstore: write {}: bad file descriptor", dir.Path("hashtbl")));
  auto again = (*c)->Append(kBg, MakeRecord(KeyWithHome(2, 14), 3, 1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(bad.error()));
  EXPECT_FALSE((*c)->Done(kBg));
  (*c)->Cancel();
}

// A spilled build whose chunk write fails (while appending) or whose range write fails (in
// Done) keeps that error for every later call.
TEST(HashTbl, FailedSpillWriteIsKept) {
  TempDir dir;
  for (bool in_done : {false, true}) {
    SCOPED_TRACE(in_done ? "in Done" : "while appending");
    auto fh = OpenRW(dir.Path("hashtbl"));
    auto c = CreateHashTbl(kBg, fh, 14, 0, false, false, 2 * ImageBytes(64));  // 16 records a chunk
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->spilled());
    ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyWithHome(1, 14), 1, 1)), true);
    ASSERT_TRUE(MakeReadOnly(*fh, dir.Path("hashtbl")));
    errs::Error bad;
    if (in_done) {
      auto done = (*c)->Done(kBg);
      ASSERT_FALSE(done);
      bad = done.error();
    } else {
      for (uint64_t n = 0; n < 16 && !bad; n++) {
        auto ok = (*c)->Append(kBg, MakeRecord(KeyWithHome(2, 14, n * 1000000), 2, 1));
        if (!ok) bad = ok.error();
      }
      ASSERT_TRUE(bad);
    }
    EXPECT_EQ(bad.Text(), fmt::format("hashstore: write {}: bad file descriptor", dir.Path("hashtbl")));
    EXPECT_TRUE((*c)->Append(kBg, MakeRecord(KeyOf(3), 1, 1)).error().SameAs(bad));
    auto done = (*c)->Done(kBg);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().SameAs(bad));
    (*c)->Cancel();
    std::filesystem::remove(dir.Path("hashtbl"));
  }
}

TEST(HashTbl, FailedImageWriteIsKept) {
  TempDir dir;
  auto fh = OpenRW(dir.Path("hashtbl"));
  auto c = CreateHashTbl(kBg, fh, 14, 0, false, false);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->in_memory());
  ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyOf(1), 1, 1)), true);
  ASSERT_TRUE(MakeReadOnly(*fh, dir.Path("hashtbl")));
  auto done = (*c)->Done(kBg);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), fmt::format("hashstore: write {}: bad file descriptor", dir.Path("hashtbl")));
  EXPECT_TRUE((*c)->Append(kBg, MakeRecord(KeyOf(2), 1, 1)).error().SameAs(done.error()));
  (*c)->Cancel();
}

// Only tables whose image fits the budget are built in memory; the 2^24-slot table of a large
// node is built range by range, and no budget at all means the page buffers.
TEST(HashTbl, ImageBudgetChoosesTheBuild) {
  uint64_t largest = 0;  // logSlots of the largest table built in memory at the default budget
  while (ImageBytes(uint64_t{2} << largest) <= kImageBudget) largest++;
  ASSERT_GE(largest, 14u);
  struct Case {
    uint64_t logSlots, budget;
    bool in_memory;
  } cases[] = {
      {14, ImageBytes(16384), true},
      {14, ImageBytes(16384) - 1, false},
      {largest, kImageBudget, true},
      {largest + 1, kImageBudget, false},
      {24, kImageBudget, false},
      {14, 0, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("logSlots={} budget={}", c.logSlots, c.budget));
    auto fh = OpenRW(dir.Path("hashtbl"));
    auto made = CreateHashTbl(kBg, fh, c.logSlots, 0, false, false, c.budget);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ((*made)->in_memory(), c.in_memory);
    EXPECT_EQ((*made)->spilled(), !c.in_memory && c.budget > 0);  // larger ones in ranges
    EXPECT_EQ((*made)->buffered(), c.budget == 0);
    ASSERT_EQ(*(*made)->Append(kBg, MakeRecord(KeyOf(1), 1, 1)), true);
    auto t = (*made)->Done(kBg);
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_FALSE((*t)->Close());
    if (c.logSlots < 24) {  // reading back a 1 GiB table takes long
      auto opened = OpenHashTbl(kBg, OpenRW(dir.Path("hashtbl")), false, false);
      ASSERT_TRUE(opened);
      EXPECT_EQ(Contents(*opened->first).size(), 1u);
      ASSERT_FALSE(opened->first->Close());
    }
    std::filesystem::remove(dir.Path("hashtbl"));
  }
}

// An append that fails (its context ended, the table was closed under it) keeps its error on
// both builds: later appends and Done return the same error.
TEST(HashTbl, FailedAppendIsKeptOnBothBuilds) {
  TempDir dir;
  for (uint64_t budget : {kImageBudget, uint64_t{0}, 2 * ImageBytes(64)}) {
    for (bool close : {false, true}) {
      SCOPED_TRACE(fmt::format("budget={} close={}", budget, close));
      auto fh = OpenRW(dir.Path("hashtbl"));
      auto c = CreateHashTbl(kBg, fh, 14, 0, false, false, budget);
      ASSERT_TRUE(c);
      ASSERT_EQ((*c)->in_memory(), budget == kImageBudget);
      ASSERT_EQ(*(*c)->Append(kBg, MakeRecord(KeyOf(1), 1, 1)), true);
      auto [ctx, cancel] = context::WithCancel(kBg);
      if (close) {
        ASSERT_FALSE((*c)->table()->Close());
      } else {
        cancel();
      }
      auto bad = (*c)->Append(ctx, MakeRecord(KeyOf(2), 2, 1));
      ASSERT_FALSE(bad);
      EXPECT_TRUE(close ? errs::HasClass(bad.error(), kError) : errs::Is(bad.error(), context::Canceled()))
          << bad.error().Text();
      auto again = (*c)->Append(kBg, MakeRecord(KeyOf(3), 3, 1));
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().SameAs(bad.error())) << again.error().Text();
      auto done = (*c)->Done(kBg);
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().SameAs(bad.error())) << done.error().Text();
      (*c)->Cancel();
      std::filesystem::remove(dir.Path("hashtbl"));
    }
  }
}

// Cancelling an in-memory build leaves what was appended in the file, as the page buffers do
// for every page they wrote back: a valid table, not an empty one.
TEST(HashTbl, CancelledInMemoryBuildKeepsItsRecords) {
  TempDir dir;
  for (uint64_t budget : {kImageBudget, 2 * ImageBytes(64)}) {  // in memory, spilled
    SCOPED_TRACE(fmt::format("budget={}", budget));
    auto fh = OpenRW(dir.Path("hashtbl"));
    auto c = CreateHashTbl(kBg, fh, 14, 0, false, false, budget);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->in_memory() || (*c)->spilled());
    std::map<PieceID, Record> want;
    for (uint64_t n = 0; n < 3000; n++) {
      Record r = MakeRecord(KeyOf(n * 7919), n, 1 + n % 3);
      ASSERT_EQ(*(*c)->Append(kBg, r), true);
      want[r.Key] = r;
    }
    (*c)->Cancel();
    EXPECT_EQ((*c)->Done(kBg).error().Text(), "hashstore: constructor already done");
    auto opened = OpenHashTbl(kBg, OpenRW(dir.Path("hashtbl")), false, false);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(Contents(*opened->first), want);
    ASSERT_FALSE(opened->first->Close());
    std::filesystem::remove(dir.Path("hashtbl"));
  }
}

// Building in memory and through the page buffers give the same file, byte for byte: clusters
// that wrap, repeated keys with merged expirations, fields wider than their stored bytes,
// scattered and local inserts, and a table filled to its last slot (the next new key is
// refused at once, a repeated one still merges).
TEST(HashTbl, InMemoryBuildMatchesPageBufferBuild) {
  TempDir dir;
  for (bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "filled" : "partly filled");
    std::mt19937_64 rng(7);
    std::vector<Record> records;
    for (int i = 0; i < 12000; i++) {
      PieceID k = i % 5 == 0 && i > 0 ? records[rng() % records.size()].Key : KeyOf(rng());
      if (i % 7 == 0) k = KeyWithHome(16383 - (i % 3), 14, rng() % 1000000);  // crowd the last slots
      records.push_back(MakeRecord(k, rng() % (1ull << 40), 1 + rng() % 4, 512, static_cast<uint32_t>(rng() % 3 ? rng() % 1000 : 0)));
      if (i % 11 == 0) {
        records.back().Offset |= uint64_t{0xabcd} << 48;
        records.back().Created = 0xff000000u | static_cast<uint32_t>(i);
        records.back().Expires.value |= 0x7f000000u;
      }
    }
    if (fill) {  // up to three keys more than the slots
      std::set<PieceID> keys;
      for (const auto& r : records) keys.insert(r.Key);
      for (uint64_t n = 1ull << 40; keys.size() < 16387; n++) {
        records.push_back(MakeRecord(KeyOf(n), 1, 1));
        keys.insert(KeyOf(n));
      }
    }
    std::vector<bool> want;  // Append's answers, from the page-buffer build
    std::vector<std::byte> want_bytes;
    // The page buffers first, then in memory, then spilled in ranges of 4096, 256 and 8 slots
    // (the smaller ones spill every 16 records of a range and send clusters across many edges).
    const uint64_t budgets[] = {0, kImageBudget, ImageBytes(16384) - 1, 2 * ImageBytes(256), 2 * ImageBytes(8)};
    for (uint64_t budget : budgets) {
      SCOPED_TRACE(fmt::format("budget={}", budget));
      std::string file = dir.Path(fmt::format("t{}{}", budget, fill));
      auto fh = OpenRW(file);
      auto c = CreateHashTbl(kBg, fh, 14, 0, false, false, budget);
      ASSERT_TRUE(c);
      EXPECT_EQ((*c)->in_memory(), budget == kImageBudget);
      EXPECT_EQ((*c)->spilled(), budget != 0 && budget != kImageBudget);
      for (size_t i = 0; i < records.size(); i++) {
        auto ok = (*c)->Append(kBg, records[i]);
        ASSERT_TRUE(ok) << ok.error().Text();
        if (budget == 0) {
          want.push_back(*ok);
        } else {
          ASSERT_EQ(*ok, want[i]) << i;
        }
      }
      if (fill) {
        EXPECT_FALSE(want.back());
        EXPECT_EQ(*(*c)->Append(kBg, records[0]), true);
      }
      auto t = (*c)->Done(kBg);
      ASSERT_TRUE(t) << t.error().Text();
      ASSERT_FALSE((*t)->Close());
      std::vector<std::byte> bytes = FileBytes(file);
      ASSERT_EQ(bytes.size(), 4096u + 64 * 16384);  // nothing spilled is left past the end
      if (budget == 0) {
        want_bytes = std::move(bytes);
      } else {
        EXPECT_TRUE(bytes == want_bytes);
      }
    }
  }
}

// Spilled builds with a cluster that runs off the last slot into slot 0 and on across the edge
// of the first range, as keys arrive in an order that makes the wrapped ones land between
// the first range's own: the same file as the page buffers.
TEST(HashTbl, SpilledBuildSettlesClustersThatWrap) {
  TempDir dir;
  std::mt19937_64 rng(11);
  std::vector<Record> records;
  for (int i = 0; i < 400; i++) {
    uint64_t home = i % 2 == 0 ? 16383 - rng() % 4 : rng() % 12;  // the last slots and the first
    records.push_back(MakeRecord(KeyWithHome(home, 14, rng() % 100000000), static_cast<uint64_t>(i), 1));
  }
  for (int i = 0; i < 50; i++) records.push_back(records[rng() % records.size()]);  // repeats merge
  std::vector<std::byte> want;
  for (uint64_t budget : {uint64_t{0}, 2 * ImageBytes(8), 2 * ImageBytes(64)}) {
    SCOPED_TRACE(fmt::format("budget={}", budget));
    std::string file = dir.Path(fmt::format("w{}", budget));
    auto c = CreateHashTbl(kBg, OpenRW(file), 14, 0, false, false, budget);
    ASSERT_TRUE(c);
    for (const auto& r : records) ASSERT_EQ(*(*c)->Append(kBg, r), true);
    auto t = (*c)->Done(kBg);
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_FALSE((*t)->Close());
    std::vector<std::byte> bytes = FileBytes(file);
    if (budget == 0) {
      want = std::move(bytes);
    } else {
      EXPECT_TRUE(bytes == want);
    }
  }
}

}  // namespace
}  // namespace hashstore
