/*
 * Runs both wrappers against recording targets on real threads. The tests start Run in a thread,
 * submit events, poll until the expected number arrives, then cancel the context and join. The
 * drop meter belongs to the whole process, so each check compares it with a reading taken just
 * before.
 */
#include "occurlog/destination/destination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace destination {
namespace {

using occurlog::EventList;

// Records the size of each batch and the running total. Submit comes from the wrapper's threads
// while the test reads, so both go through mu; ran is atomic because it is set outside that lock.
struct Recorder : occurlog::Destination {
  void Run(const context::Context& ctx) override {
    ctx.Wait();
    ran = true;
  }
  void Submit(const EventList& events) override {
    std::lock_guard l(mu);
    batches.push_back(events.size());
    total += events.size();
  }
  size_t Total() {
    std::lock_guard l(mu);
    return total;
  }
  std::vector<size_t> Batches() {
    std::lock_guard l(mu);
    return batches;
  }
  std::mutex mu;
  std::vector<size_t> batches;
  size_t total = 0;
  std::atomic<bool> ran{false};
};

EventList One() { return {std::make_shared<occurlog::Event>()}; }

// Polls about once a millisecond for up to 5000 rounds. It returns quietly when the condition
// never holds, so the expectation after it is what fails the test.
void WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(BatchQueue, FlushesAtThresholdAndDrainsOnStop) {
  auto target = std::make_shared<Recorder>();
  // A threshold of 3 and an interval of one hour leave the count as the only trigger while the
  // test runs.
  auto q = std::make_shared<BatchQueue>(target, 100, 3, std::chrono::hours(1));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread run([&, ctx = ctx] { q->Run(ctx); });
  for (int i = 0; i < 7; i++) q->Submit(One());
  WaitFor([&] { return target->Total() >= 6; });
  // Seven events give two full batches of three. The seventh stays behind, in the queue or in the
  // unfinished batch, until the cancel.
  EXPECT_EQ(target->Batches(), (std::vector<size_t>{3, 3}));
  cancel();
  run.join();
  EXPECT_TRUE(target->ran);
  EXPECT_EQ(target->Total(), 7u);  // the last event goes out with the final batch

  // After Run has returned, submissions are counted as dropped, never queued.
  auto before = Mon().GetMeter("dropped_events").Total();
  q->Submit(One());
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), before + 1);
  EXPECT_EQ(target->Total(), 7u);
}

TEST(BatchQueue, TickFlushesPartialBatch) {
  auto target = std::make_shared<Recorder>();
  // The threshold of 1000 is out of reach for two events, so only a tick can send them.
  auto q = std::make_shared<BatchQueue>(target, 100, 1000, std::chrono::milliseconds(5));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread run([&, ctx = ctx] { q->Run(ctx); });
  q->Submit(One());
  q->Submit(One());
  // Waits for the total and not for a batch count, because a tick between the two submissions may
  // split them into two batches.
  WaitFor([&] { return target->Total() == 2; });
  EXPECT_EQ(target->Total(), 2u);
  // Ticks with an empty batch submit nothing.
  for (size_t b : target->Batches()) EXPECT_GT(b, 0u);
  cancel();
  run.join();
}

TEST(BatchQueue, FullQueueDrops) {
  auto target = std::make_shared<Recorder>();
  // Run is not started, so no loop is waiting and the limit is exactly the queue size of 2. Five
  // events therefore leave three dropped.
  BatchQueue q(target, 2, 10, std::chrono::hours(1));
  auto before = Mon().GetMeter("dropped_events").Total();
  EventList five;
  for (int i = 0; i < 5; i++) five.push_back(std::make_shared<occurlog::Event>());
  q.Submit(five);  // no loop running: room for two
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), before + 3);
  // With size 0 and no waiting loop the limit is 0 + 0, so a single event is dropped.
  BatchQueue zero(target, 0, 10, std::chrono::hours(1));
  zero.Submit(One());  // a hand-over with nobody taking it
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), before + 4);
}

TEST(Parallel, FansOutAndCountsAfterTeardown) {
  std::vector<std::shared_ptr<Recorder>> made;
  std::mutex mu;
  int calls = 0;
  // The maker is called three times and fails on the second call, so two recorders serve a queue
  // with room for three lists.
  Parallel p(
      [&]() -> errs::Result<std::shared_ptr<occurlog::Destination>> {
        std::lock_guard l(mu);
        if (++calls == 2) return errs::Unexpected(errs::New("no client"));
        made.push_back(std::make_shared<Recorder>());
        return std::shared_ptr<occurlog::Destination>(made.back());
      },
      3);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread run([&, ctx = ctx] { p.Run(ctx); });
  // Twenty lists exceed the queue's room, so Submit may block here until a worker takes one.
  // Nothing is dropped before teardown.
  for (int i = 0; i < 20; i++) p.Submit(One());
  WaitFor([&] {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& m : made) n += m->Total();
    return n == 20;
  });
  cancel();
  run.join();
  ASSERT_EQ(made.size(), 2u);  // one worker could not be made
  // How the lists are shared between the two workers depends on scheduling, so only the sum is
  // fixed.
  EXPECT_EQ(made[0]->Total() + made[1]->Total(), 20u);
  auto before = Mon().GetMeter("dropped_events").Total();
  p.Submit(One());  // torn down: dropped without waiting
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), before + 1);
}

// With zero workers Run calls no maker and joins no threads, so it reaches teardown by itself.
// Submitting after the join finds the flag set and returns instead of blocking.
TEST(Parallel, NoWorkersWaitsUntilTeardown) {
  Parallel p([]() -> errs::Result<std::shared_ptr<occurlog::Destination>> { return errs::Unexpected(errs::New("x")); },
             0);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread run([&, ctx = ctx] { p.Run(ctx); });
  cancel();
  run.join();
  auto before = Mon().GetMeter("dropped_events").Total();
  p.Submit(One());
  EXPECT_EQ(Mon().GetMeter("dropped_events").Total(), before + 1);
}

}  // namespace
}  // namespace destination
