// The index across a growth of a large table: entries move from the old table to the new one a
// few slots at a time while jobs come and go, and the drained parts of the old table go back to
// the system before the growth ends.
#include "satellite/workq/workqueue/index.h"

#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "satellite/workq/workqueue/queue.h"
#include "satellite/workq/workqueue/queue_test_helpers.h"

namespace workqueue {
namespace {

using testing::Consistent;
using testing::FakeClock;
using testing::Job;

// Share of a table's pages that are resident, 0 to 1. A page read after its release counts
// again (it maps the zero page), so only pages nothing reads since are seen as released.
double ResidentShare(const Mapping& m) {
  const uint64_t pages = (m.length + pageSize() - 1) / pageSize();
  std::vector<unsigned char> vec(pages);
  if (mincore(m.base, m.length, vec.data()) != 0) return -1;
  uint64_t resident = 0;
  for (unsigned char v : vec) resident += v & 1;
  return static_cast<double>(resident) / static_cast<double>(pages);
}

TEST(Index, ChurnThroughALargeGrowth) {
  // An old table of 2^18 slots: eight runs of released slots, wherever the drain starts.
  constexpr int64_t kSlots = int64_t{1} << 18;
  constexpr int64_t kFull = kSlots - kSlots / 8;
  // Each growth drains from its own random start; the race detector makes one of them slow.
#ifdef __SANITIZE_THREAD__
  const std::vector<uint64_t> seeds = {1};
#else
  const std::vector<uint64_t> seeds = {1, 2};
#endif
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    FakeClock clock;
    auto made = Queue::NewQueue(logger::Nop(), testing::Meters(), timeutil::kHour, 1024, 0, 1'000'000);
    ASSERT_TRUE(made);
    Queue& q = **made;
    q.SetNow(clock.Fn());
    std::mt19937_64 rng(seed);
    // The queued jobs, and where each is in the list (by its random position number).
    std::vector<workq::RepairJob> live;
    std::unordered_map<uint64_t, size_t> where;
    auto add = [&](const workq::RepairJob& j) {
      where[j.ID.Position] = live.size();
      live.push_back(j);
    };
    auto drop = [&](uint64_t position) {
      const size_t k = where.at(position);
      where.erase(position);
      if (k + 1 != live.size()) {
        live[k] = live.back();
        where[live[k].ID.Position] = k;
      }
      live.pop_back();
    };
    auto migrating = [&] {
      mutex::Lock g(q.lock());
      return q.indexLocked().migrating();
    };
    // Fill to one job short of the growth; the last job starts it.
    while (static_cast<int64_t>(live.size()) <= kFull) {
      add(Job(rng(), rng(), static_cast<double>(rng() % 1000)));
      ASSERT_TRUE(*q.Insert(live.back()));
    }
    ASSERT_TRUE(migrating());
    const Mapping old = [&] {
      mutex::Lock g(q.lock());
      return q.indexLocked().oldTableForTest();
    }();
    ASSERT_EQ(old.length, kSlots * sizeof(uint64_t));
    ASSERT_EQ(ResidentShare(old), 1.0);
    // Churn while the growth runs: new jobs, deletions of random ones, pops and updates. For the
    // second half no new key is looked up, since a miss reads the old table where the key would
    // have been, wherever that is; what has been drained then stays untouched.
    int64_t steps = 0;
    double leastResident = 1.0;
    while (migrating()) {
      const bool adding = steps < 300;
      if (adding) {
        add(Job(rng(), rng(), static_cast<double>(rng() % 1000)));
        ASSERT_TRUE(*q.Insert(live.back()));
      }
      const workq::RepairJob gone = live[rng() % live.size()];
      ASSERT_TRUE(q.Delete(gone.ID.StreamID, gone.ID.Position)) << steps;
      drop(gone.ID.Position);
      if (steps % 7 == 0) {
        auto j = q.Pop();
        ASSERT_TRUE(j);
        ASSERT_TRUE(where.contains(j->ID.Position));
        drop(j->ID.Position);
      }
      if (steps % 11 == 0) {
        workq::RepairJob u = live[rng() % live.size()];
        u.Health = 0.5;
        ASSERT_FALSE(*q.Insert(u));
      }
      ++steps;
      if (!adding && steps % 50 == 0) leastResident = std::min(leastResident, ResidentShare(old));
      if (steps % 512 == 0) {
        ASSERT_TRUE(Consistent(q)) << steps;
      }
    }
    // Drained runs of the old table went back to the system before the growth ended.
    EXPECT_LT(leastResident, 0.85) << "after " << steps << " steps";
    ASSERT_TRUE(Consistent(q));
    ASSERT_EQ(q.Len().first, static_cast<int64_t>(live.size()));
    for (const auto& j : live) ASSERT_TRUE(q.Inspect(j.ID.StreamID, j.ID.Position)) << "lost in the growth";
  }
}

}  // namespace
}  // namespace workqueue
