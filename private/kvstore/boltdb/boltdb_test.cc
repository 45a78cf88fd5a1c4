/*
 * Checks the store against the shared contract suite, then what is particular to the file: its
 * mode, data surviving a reopen, the lock between openers and a path that cannot be opened. An
 * errs::Error is true when it holds a failure, so EXPECT_FALSE around Put or Close asserts
 * success, while a Result reads the other way round.
 */
#include "private/kvstore/boltdb/boltdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "private/kvstore/kvstoretest/kvstoretest.h"
#include "testutil/tempdir.h"

namespace boltdb {
namespace {

using testutil::TempDir;

TEST(Boltdb, Contract) {
  TempDir dir;
  // Gives each store a file of its own (db0, db1 and so on), so stores share neither data nor
  // lock.
  int n = 0;
  kvstoretest::RunContract(
      [&]() -> std::shared_ptr<kvstore::Store> {
        auto c = Client::New(dir.Path("db" + std::to_string(n++)), "bucket");
        EXPECT_TRUE(c) << c.error().Text();
        return *c;
      },
      {.empty_value_is_none = true, .sorted_range = true, .wrap_class = &kError});
}

TEST(Boltdb, FileModeAndReopen) {
  TempDir dir;
  std::string path = dir.Path("revocations.db");
  context::Context ctx;
  {
    auto c = Client::New(path, "revocations");
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE((*c)->Put(ctx, "k", "v"));
    EXPECT_FALSE((*c)->PutAndCommit(ctx, "k2", "v2"));
    EXPECT_FALSE((*c)->Close());
    EXPECT_FALSE((*c)->Close()) << "a second Close does nothing";
    auto after = (*c)->Get(ctx, "k");
    ASSERT_FALSE(after);
    EXPECT_TRUE(kError.Has(after.error()));
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One data file; LMDB keeps its reader table beside it.
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  auto again = Client::New(path, "revocations");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Get(ctx, "k").value_or("?"), "v");
  EXPECT_EQ((*again)->Get(ctx, "k2").value_or("?"), "v2");
}

TEST(Boltdb, SecondOpenerGivesUpAfterOneSecond) {
  TempDir dir;
  std::string path = dir.Path("locked.db");
  auto first = Client::New(path, "b");
  ASSERT_TRUE(first) << first.error().Text();
  auto start = std::chrono::steady_clock::now();
  // An flock belongs to the open file description, so a second open within this process is refused
  // just as one from another process would be.
  auto second = Client::New(path, "b");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_TRUE(kError.Has(second.error()));
  EXPECT_EQ(second.error().Text(), "boltdb: timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_FALSE((*first)->Close());
  auto third = Client::New(path, "b");
  EXPECT_TRUE(third) << "the lock is released by Close";
}

TEST(Boltdb, OpenFailures) {
  // O_CREAT makes the file but not its missing directories, so New fails at its first open.
  auto c = Client::New("/nonexistent-dir/x/y.db", "b");
  ASSERT_FALSE(c);
  EXPECT_TRUE(kError.Has(c.error()));
}

}  // namespace
}  // namespace boltdb
