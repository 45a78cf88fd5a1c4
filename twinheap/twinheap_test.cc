#include "twinheap/twinheap.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An element with an order key and an identity, so that ties can be told apart.
struct Item {
  int key;
  int id;
};

struct VecHeap {
  std::vector<Item> v;
  int64_t swaps = 0;
  int64_t Len() const { return static_cast<int64_t>(v.size()); }
  bool Less(int64_t i, int64_t j) { return v[i].key < v[j].key; }
  void Swap(int64_t i, int64_t j) {
    std::swap(v[i], v[j]);
    ++swaps;
  }
  void Push(Item x) { v.push_back(x); }
  Item Pop() {
    Item x = v.back();
    v.pop_back();
    return x;
  }
};

bool IsMinLevel(int64_t i) { return twinheap::internal::IsMinLevel(i); }

// Checks the min-max invariant against every descendant.
::testing::AssertionResult Valid(const VecHeap& h) {
  const int64_t n = h.Len();
  for (int64_t i = 0; i < n; ++i) {
    std::vector<int64_t> stack{2 * i + 1, 2 * i + 2};
    while (!stack.empty()) {
      int64_t d = stack.back();
      stack.pop_back();
      if (d >= n) continue;
      if (IsMinLevel(i) ? h.v[d].key < h.v[i].key : h.v[i].key < h.v[d].key) {
        return ::testing::AssertionFailure() << "index " << i << " descendant " << d;
      }
      stack.push_back(2 * d + 1);
      stack.push_back(2 * d + 2);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(TwinHeap, Levels) {
  const struct {
    int64_t i;
    bool min;
  } cases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {6, true}, {7, false}, {14, false}, {15, true}};
  for (const auto& c : cases) EXPECT_EQ(IsMinLevel(c.i), c.min) << c.i;
}

TEST(TwinHeap, SmallCasesAndTies) {
  {
    VecHeap h;
    twinheap::Push(h, Item{5, 0});
    EXPECT_EQ(twinheap::Pop(h).id, 0);
    EXPECT_EQ(h.Len(), 0);
    twinheap::Push(h, Item{5, 1});
    EXPECT_EQ(twinheap::PopMax(h).id, 1);
    EXPECT_EQ(h.Len(), 0);
  }
  {
    // Two equal elements: PopMax takes index 1.
    VecHeap h{{{1, 0}, {1, 1}}};
    EXPECT_EQ(twinheap::PopMax(h).id, 1);
  }
  {
    // Three elements, children equal: PopMax takes index 2.
    VecHeap h{{{0, 0}, {4, 1}, {4, 2}}};
    EXPECT_EQ(twinheap::PopMax(h).id, 2);
    EXPECT_TRUE(Valid(h));
  }
  {
    // All equal: index 2 wins over 1 and the root.
    VecHeap h{{{3, 0}, {3, 1}, {3, 2}}};
    EXPECT_EQ(twinheap::PopMax(h).id, 2);
  }
  {
    // A pushed element on a max level that equals its parent swaps with it (Less answers
    // false); on a min level an equal element stays.
    VecHeap h;
    twinheap::Push(h, Item{1, 0});
    twinheap::Push(h, Item{1, 1});
    EXPECT_EQ(h.v[0].id, 1);
    EXPECT_EQ(h.swaps, 1);
    // Index 3 (min level) under max-level parent 1 (key 5) and grandparent 0 (key 1): a key 1
    // element is not Less than the root, so it stays.
    VecHeap g{{{1, 0}, {5, 1}, {5, 2}}};
    twinheap::Push(g, Item{1, 3});
    EXPECT_EQ(g.v[3].id, 3);
    EXPECT_EQ(g.v[0].id, 0);
  }
  {
    // Remove of the last index only pops it; Remove of the root of three leaves a valid two.
    VecHeap h{{{0, 0}, {4, 1}, {2, 2}}};
    EXPECT_EQ(twinheap::Remove(h, 2).id, 2);
    EXPECT_EQ(h.swaps, 0);
    twinheap::Push(h, Item{2, 2});
    EXPECT_EQ(twinheap::Remove(h, 0).id, 0);
    EXPECT_TRUE(Valid(h));
    EXPECT_EQ(h.v[0].key, 2);
  }
}

TEST(TwinHeap, InitThenDrainBothEnds) {
  std::mt19937_64 rng(1);
  for (int n : {0, 1, 2, 3, 4, 7, 8, 31, 32, 33, 100, 1000}) {
    VecHeap h;
    for (int i = 0; i < n; ++i) h.v.push_back({static_cast<int>(rng() % 10), i});
    VecHeap h2 = h;
    twinheap::Init(h);
    ASSERT_TRUE(Valid(h)) << n;
    twinheap::Init(h2);
    int prev = -1;
    while (h.Len() > 0) {
      Item x = twinheap::Pop(h);
      ASSERT_GE(x.key, prev);
      prev = x.key;
    }
    prev = 1 << 30;
    while (h2.Len() > 0) {
      Item x = twinheap::PopMax(h2);
      ASSERT_LE(x.key, prev);
      prev = x.key;
    }
  }
}

// Random operations against a sorted multiset, with few distinct keys so ties are everywhere.
TEST(TwinHeap, DifferentialWithDuplicates) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20; ++round) {
    VecHeap h;
    std::multiset<int> ref;
    const int keys = 1 + static_cast<int>(round % 5);
    int next_id = 0;
    for (int step = 0; step < 3000; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 4 || h.Len() == 0) {
        int k = static_cast<int>(rng() % keys);
        twinheap::Push(h, Item{k, next_id++});
        ref.insert(k);
      } else if (op < 6) {
        Item x = twinheap::Pop(h);
        ASSERT_EQ(x.key, *ref.begin());
        ref.erase(ref.begin());
      } else if (op < 8) {
        Item x = twinheap::PopMax(h);
        ASSERT_EQ(x.key, *ref.rbegin());
        ref.erase(std::prev(ref.end()));
      } else if (op < 9) {
        int64_t i = static_cast<int64_t>(rng() % h.v.size());
        int k = h.v[i].key;
        ASSERT_EQ(twinheap::Remove(h, i).key, k);
        ref.erase(ref.find(k));
      } else {
        int64_t i = static_cast<int64_t>(rng() % h.v.size());
        ref.erase(ref.find(h.v[i].key));
        h.v[i].key = static_cast<int>(rng() % keys);
        ref.insert(h.v[i].key);
        twinheap::Fix(h, i);
      }
      ASSERT_TRUE(Valid(h)) << "round " << round << " step " << step;
      ASSERT_EQ(h.v.size(), ref.size());
      if (!ref.empty()) {
        ASSERT_EQ(h.v[0].key, *ref.begin());
        int64_t mx = 0;
        if (h.Len() > 1 && h.v[1].key >= h.v[mx].key) mx = 1;
        if (h.Len() > 2 && h.v[2].key >= h.v[mx].key) mx = 2;
        ASSERT_EQ(h.v[mx].key, *ref.rbegin());
      }
    }
  }
}

}  // namespace
