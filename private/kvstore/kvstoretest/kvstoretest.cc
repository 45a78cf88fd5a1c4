/*
 * Checks the behaviour that every store must share, using gtest assertions. RunContract runs the
 * checks one after another, each on an empty store from the factory, while the traits select the
 * expectations that differ between stores. The first checks go through errors, binary data, swaps
 * and walks on one thread. The last two race several threads on one store and then verify what it
 * holds.
 */
#include "private/kvstore/kvstoretest/kvstoretest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace kvstoretest {
namespace {

using kvstore::Key;
using kvstore::Value;
using std::nullopt;
using std::optional;

// The text a store's own class puts before an error, such as "boltdb: "; empty for a store without
// a class.
std::string Prefix(const StoreTraits& t) {
  return t.wrap_class != nullptr ? std::string(t.wrap_class->Name()) + ": " : std::string();
}

void EmptyKeys(kvstore::Store& s) {
  context::Context ctx;
  std::vector<errs::Error> errs{
      s.Get(ctx, "").error(),
      s.Put(ctx, "", "v"),
      s.Delete(ctx, ""),
      s.CompareAndSwap(ctx, "", nullopt, Value("v")),
  };
  for (const auto& err : errs) {
    EXPECT_TRUE(kvstore::kErrEmptyKey.Has(err)) << err.Text();
    // Compared without Prefix: an empty key is reported unwrapped, even by a store that has its
    // own class.
    EXPECT_EQ(err.Text(), "empty key");
  }
}

void GetPutDelete(kvstore::Store& s, const StoreTraits& t) {
  context::Context ctx;
  auto missing = s.Get(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kvstore::kErrKeyNotFound.Has(missing.error()));
  EXPECT_EQ(missing.error().Text(), Prefix(t) + "key not found: \"nope\"");

  // Five bytes with an embedded zero. The explicit length is needed because a plain C string would
  // end at the zero byte.
  Key binary("\x01\x00\xff k", 5);
  Value value("\x00\x01\x02", 3);
  // An errs::Error converts to true when it holds an error, so ASSERT_FALSE means success.
  ASSERT_FALSE(s.Put(ctx, binary, value));
  auto got = s.Get(ctx, binary);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, value);
  ASSERT_FALSE(s.Put(ctx, binary, "second"));
  EXPECT_EQ(s.Get(ctx, binary).value_or("?"), "second");

  EXPECT_FALSE(s.Delete(ctx, binary));
  EXPECT_FALSE(s.Delete(ctx, binary)) << "deleting a missing key succeeds";
  auto gone = s.Get(ctx, binary);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(kvstore::kErrKeyNotFound.Has(gone.error()));
  EXPECT_EQ(gone.error().Text(), Prefix(t) + "key not found: \"\\x01\\x00\\xff k\"");

  ASSERT_FALSE(s.Put(ctx, "empty", ""));
  auto empty = s.Get(ctx, "empty");
  if (t.empty_value_is_none) {
    ASSERT_FALSE(empty);
    EXPECT_TRUE(kvstore::kErrKeyNotFound.Has(empty.error()));
  } else {
    ASSERT_TRUE(empty) << empty.error().Text();
    EXPECT_EQ(*empty, "");
  }
}

// One row: the value stored beforehand, the two swap arguments and the expected outcome. nullopt
// and Value("") are different inputs throughout.
struct CASCase {
  const char* name;
  optional<Value> stored;  // nullopt: nothing stored
  optional<Value> old_value;
  optional<Value> new_value;
  enum { kStored, kDeleted, kUnchanged, kValueChanged, kKeyNotFound } outcome;
};

void CompareAndSwapTable(const Factory& make, const StoreTraits& t) {
  const std::vector<CASCase> cases = {
      {"equal, new given", Value("a"), Value("a"), Value("b"), CASCase::kStored},
      {"equal, new absent", Value("a"), Value("a"), nullopt, CASCase::kDeleted},
      {"differs", Value("a"), Value("x"), Value("b"), CASCase::kValueChanged},
      {"differs, new absent", Value("a"), Value("x"), nullopt, CASCase::kValueChanged},
      {"stored, old absent", Value("a"), nullopt, Value("b"), CASCase::kValueChanged},
      {"stored, old empty", Value("a"), Value(""), Value("b"), CASCase::kValueChanged},
      {"none, old given", nullopt, Value("a"), Value("b"), CASCase::kKeyNotFound},
      {"none, old empty", nullopt, Value(""), Value("b"), CASCase::kKeyNotFound},
      {"none, old given, new absent", nullopt, Value("a"), nullopt, CASCase::kKeyNotFound},
      {"none, old absent", nullopt, nullopt, Value("b"), CASCase::kStored},
      {"none, both absent", nullopt, nullopt, nullopt, CASCase::kUnchanged},
  };
  context::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    // The newline shows that errors quote the key: it must appear there as a backslash and an n.
    const Key key = "k\n";
    if (c.stored) {
      ASSERT_FALSE(s->Put(ctx, key, *c.stored));
    }
    errs::Error err = s->CompareAndSwap(ctx, key, c.old_value, c.new_value);
    // Read back in every case, because a refused swap must also leave the stored value as it was.
    auto after = s->Get(ctx, key);
    switch (c.outcome) {
      case CASCase::kStored:
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(after.value_or("<none>"), *c.new_value);
        break;
      case CASCase::kDeleted:
      case CASCase::kUnchanged:
        EXPECT_FALSE(err) << err.Text();
        EXPECT_FALSE(after);
        break;
      case CASCase::kValueChanged:
        EXPECT_TRUE(kvstore::kErrValueChanged.Has(err)) << err.Text();
        // Only the end is compared, since a store may put its own class name in front.
        EXPECT_TRUE(err.Text().ends_with("value changed: \"k\\n\"")) << err.Text();
        if (t.wrap_class != nullptr) {
          EXPECT_TRUE(t.wrap_class->Has(err));
        }
        EXPECT_EQ(after.value_or("<none>"), *c.stored);
        break;
      case CASCase::kKeyNotFound:
        EXPECT_TRUE(kvstore::kErrKeyNotFound.Has(err)) << err.Text();
        EXPECT_TRUE(err.Text().ends_with("key not found: \"k\\n\"")) << err.Text();
        if (t.wrap_class != nullptr) {
          EXPECT_TRUE(t.wrap_class->Has(err));
        }
        EXPECT_FALSE(after);
        break;
    }
  }

  // Old absent against a stored empty value: the embedded store sees no value and stores; the
  // Redis store sees an empty value equal to an absent old, and replaces or deletes it.
  auto s = make();
  ASSERT_FALSE(s->Put(ctx, "e", ""));
  EXPECT_FALSE(s->CompareAndSwap(ctx, "e", nullopt, Value("new")));
  // Both readings of a stored empty value lead to "new", so no trait is needed here.
  EXPECT_EQ(s->Get(ctx, "e").value_or("<none>"), "new");

  // Repeating "none, old absent" on the now stored key fails.
  EXPECT_TRUE(kvstore::kErrValueChanged.Has(s->CompareAndSwap(ctx, "e", nullopt, Value("again"))));
}

void RangeOrderAndErrors(const Factory& make, const StoreTraits& t) {
  context::Context ctx;
  auto s = make();
  int calls = 0;
  EXPECT_FALSE(s->Range(ctx, [&](const context::Context&, std::string_view, std::string_view) {
    calls++;
    return errs::Error();
  }));
  EXPECT_EQ(calls, 0);

  // Put in descending order, so a store that walked in insertion order would fail the sorted
  // check. Ascending order is 01, 01 ff, 02.
  const std::vector<Key> keys = {Key("\x02", 1), Key("\x01\xff", 2), Key("\x01", 1)};
  for (const auto& k : keys) ASSERT_FALSE(s->Put(ctx, k, "v" + k));
  std::vector<Key> seen;
  EXPECT_FALSE(s->Range(ctx, [&](const context::Context&, std::string_view k, std::string_view v) {
    EXPECT_EQ(v, "v" + std::string(k));
    seen.emplace_back(k);
    return errs::Error();
  }));
  std::vector<Key> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  if (t.sorted_range) {
    EXPECT_EQ(seen, sorted);
  } else {
    std::sort(seen.begin(), seen.end());
    // The order is free but the contents are not: a key left out or walked twice still makes the
    // vectors differ.
    EXPECT_EQ(seen, sorted);
  }

  static const errs::Class kStop("stop");
  calls = 0;
  errs::Error err = s->Range(ctx, [&](const context::Context&, std::string_view, std::string_view) {
    calls++;
    return kStop.New("here");
  });
  // Three keys are stored, so a single call shows that the walk stopped at the first error.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(kStop.Has(err));
  EXPECT_EQ(err.Text(), Prefix(t) + "stop: here");
}

// Racing swaps on one key are serialised: every increment lands exactly once.
void ConcurrentSwaps(const Factory& make) {
  auto s = make();
  context::Context ctx;
  constexpr int kThreads = 4;
  constexpr int kIncrements = 25;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int n = 0; n < kIncrements; n++) {
        // Reads the counter and swaps in the next value, starting over when another thread was
        // faster. While the key is missing, old stays absent and the first swap stores "1"; a
        // thread that loses that race gets "value changed" and reads again.
        while (true) {
          auto cur = s->Get(ctx, "counter");
          optional<Value> old;
          int value = 0;
          if (cur) {
            old = *cur;
            value = std::stoi(*cur);
          } else if (!kvstore::kErrKeyNotFound.Has(cur.error())) {
            failures++;
            return;
          }
          errs::Error err = s->CompareAndSwap(ctx, "counter", old, std::to_string(value + 1));
          if (!err) break;
          if (!kvstore::kErrValueChanged.Has(err)) {
            failures++;
            return;
          }
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the results are read after all the work is done.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 25 increments give "100"; a lost update would leave less.
  EXPECT_EQ(s->Get(ctx, "counter").value_or("?"), std::to_string(kThreads * kIncrements));
}

void ConcurrentPuts(const Factory& make) {
  auto s = make();
  context::Context ctx;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; i++) {
    // i is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; n++) {
        std::string k = "k" + std::to_string(i) + "-" + std::to_string(n);
        EXPECT_FALSE(s->Put(ctx, k, k));
      }
    });
  }
  threads.clear();
  std::set<std::string> seen;
  EXPECT_FALSE(s->Range(ctx, [&](const context::Context&, std::string_view k, std::string_view v) {
    EXPECT_EQ(k, v);
    seen.emplace(k);
    return errs::Error();
  }));
  // 8 threads times 20 distinct keys. Each key is its own value, so a mixed-up pair shows during
  // the walk.
  EXPECT_EQ(seen.size(), 160u);
}

}  // namespace

// A failed ASSERT leaves only the check it is in, so the later checks still run.
void RunContract(const Factory& make, const StoreTraits& traits) {
  {
    SCOPED_TRACE("empty keys");
    // The temporary shared_ptr lives until the call returns, which keeps the store alive for the
    // whole check.
    EmptyKeys(*make());
  }
  {
    SCOPED_TRACE("get, put, delete");
    GetPutDelete(*make(), traits);
  }
  {
    SCOPED_TRACE("compare and swap");
    CompareAndSwapTable(make, traits);
  }
  {
    SCOPED_TRACE("range");
    RangeOrderAndErrors(make, traits);
  }
  {
    SCOPED_TRACE("concurrent swaps");
    ConcurrentSwaps(make);
  }
  {
    SCOPED_TRACE("concurrent puts");
    ConcurrentPuts(make);
  }
}

}  // namespace kvstoretest
