/*
 * Drives a QueueMap through a factory that counts its calls, so a test can tell a queue that was
 * found from one that was made. GetQueue is the only method that reaches the factory; the tests
 * check the count against the queues, snapshots and errors they get back. The counters are locals
 * declared before the map, so they outlive the factory that points at them.
 */
#include "satellite/workq/server/queuemap.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace server {
namespace {

// The meters of the queues made here; no test reads them.
metrics::Scope& QueueMeters() {
  static metrics::Scope scope("workqueue");
  return scope;
}

// Counts each call, a failing one too, and fails while `failures` is above zero, taking one off
// each time. Only the pointers are captured, so both counters must outlive the map.
QueueMap::Factory CountingFactory(std::atomic<int>* calls, std::atomic<int>* failures = nullptr) {
  return [calls, failures](uint16_t) -> errs::Result<std::shared_ptr<workqueue::Queue>> {
    calls->fetch_add(1);
    if (failures && failures->load() > 0) {
      failures->fetch_sub(1);
      return errs::Unexpected(errs::New("no room"));
    }
    auto q = workqueue::Queue::NewQueue(logger::Nop(), QueueMeters(), timeutil::kHour, 8, 0, 100);
    if (!q) return errs::Unexpected(q.error());
    return std::shared_ptr<workqueue::Queue>(std::move(*q));
  };
}

std::vector<uint16_t> Keys(const workqueue::QueueSet& s) {
  std::vector<uint16_t> out;
  for (auto& [p, q] : s) out.push_back(p);
  return out;
}

TEST(QueueMap, OneQueuePerPlacementUnderConcurrency) {
  std::atomic<int> calls{0};
  QueueMap m(logger::Nop(), CountingFactory(&calls));
  std::vector<std::shared_ptr<workqueue::Queue>> got(8);
  std::vector<std::thread> ts;
  // Each thread writes its own element of a vector sized beforehand, so the results need no lock;
  // the joins make them visible to the checks.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = *m.GetQueue(5); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (auto& q : got) EXPECT_EQ(q, got[0]);
}

TEST(QueueMap, FactoryFailureIsNotStored) {
  std::atomic<int> calls{0}, failures{1};
  QueueMap m(logger::Nop(), CountingFactory(&calls, &failures));
  auto first = m.GetQueue(1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "no room");
  EXPECT_TRUE(m.GetAllQueues().empty());
  EXPECT_TRUE(m.GetQueue(1));
  EXPECT_EQ(calls.load(), 2);
}

TEST(QueueMap, ChooseQueues) {
  std::atomic<int> calls{0};
  QueueMap m(logger::Nop(), CountingFactory(&calls));
  EXPECT_TRUE(m.GetAllQueues().empty());
  auto before = m.GetAllQueues();
  for (uint16_t p : {1, 2, 3}) ASSERT_TRUE(m.GetQueue(p));
  EXPECT_TRUE(before.empty());
  // Named vectors, because Case holds references to them and they must outlive the table.
  const std::vector<uint16_t> none, two{2}, twoNine{2, 9}, oneTwo{1, 2};
  struct Case {
    const std::vector<uint16_t>& inc;
    const std::vector<uint16_t>& exc;
    std::vector<uint16_t> want;
  } cases[] = {
      {none, none, {1, 2, 3}},
      {none, two, {1, 3}},
      {twoNine, none, {2}},
      {oneTwo, two, {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Keys(m.ChooseQueues(c.inc, c.exc)), c.want);
  EXPECT_EQ(calls.load(), 3);  // no queue for 9 was made
}

TEST(QueueMap, StopAll) {
  std::atomic<int> calls{0};
  QueueMap m(logger::Nop(), CountingFactory(&calls));
  // This shared pointer keeps the queue alive when StopAll drops the map's own.
  auto q = *m.GetQueue(4);
  workq::RepairJob j;
  j.Health = 0.5;
  ASSERT_TRUE(*q->Insert(j));
  m.StopAll();
  auto r = m.GetQueue(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "queue map is closed");
  EXPECT_TRUE(m.GetAllQueues().empty());
  EXPECT_TRUE(m.ChooseQueues({}, {}).empty());
  m.StopAll();
  // A queue kept from before is stopped, not dangling.
  EXPECT_FALSE(q->Insert(j));
  EXPECT_EQ(q->Len(), (std::pair<int64_t, int64_t>(0, 0)));
}

}  // namespace
}  // namespace server
