/*
 * Checks that the first Set wins, with or without an error, and that waiters and callbacks react
 * to it, including when several threads race to set.
 */
#include "vrel/vrelsignal/signal.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vrelsignal {
namespace {

const errs::Class kTest("test");

TEST(Signal, SetOnceKeepsFirstError) {
  Signal s;
  EXPECT_FALSE(s.IsSet());
  EXPECT_FALSE(s.Err());
  EXPECT_FALSE(s.Get().second);

  errs::Error first = kTest.New("first");
  EXPECT_TRUE(s.Set(first));
  EXPECT_FALSE(s.Set(kTest.New("second")));
  EXPECT_TRUE(s.IsSet());
  EXPECT_TRUE(s.Err().SameAs(first));
  auto [err, set] = s.Get();
  EXPECT_TRUE(set);
  EXPECT_TRUE(err.SameAs(first));
}

TEST(Signal, SetWithoutErrorStaysWithoutError) {
  Signal s;
  EXPECT_TRUE(s.Set(errs::Error()));
  EXPECT_FALSE(s.Set(kTest.New("later")));
  EXPECT_TRUE(s.IsSet());
  EXPECT_FALSE(s.Err());
  EXPECT_TRUE(s.Get().second);
}

TEST(Signal, WaitAndCallbacks) {
  Signal s;
  std::atomic<int> calls{0};
  SetRegistration kept = s.OnSet([&] { calls++; });
  SetRegistration dropped = s.OnSet([&] { calls += 100; });
  dropped.Stop();

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    s.Wait();
    woke = true;
  });
  std::thread setter([&] { s.Set(kTest.New("x")); });
  waiter.join();
  // Set wakes waiters before it runs the callbacks, so woke alone does not prove that the count is
  // final; joining the setter does.
  setter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(calls.load(), 1);

  // After Set: Wait returns at once and a new callback runs at once.
  s.Wait();
  // The callback raises the count from 1 to 2 before OnSet returns, and the registration it gives
  // back is empty.
  SetRegistration late = s.OnSet([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Signal, ConcurrentSetHasOneWinner) {
  for (int round = 0; round < 50; round++) {
    Signal s;
    std::atomic<int> winners{0};
    std::atomic<int> callbacks{0};
    std::vector<SetRegistration> regs;
    // Growing the vector moves registrations; a moved-from one is empty, so its destructor
    // unregisters nothing.
    for (int i = 0; i < 4; i++) regs.push_back(s.OnSet([&] { callbacks++; }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&, i] {
        if (s.Set(kTest.Newf("{}", i))) winners++;
      });
    }
    // Stopping while Set may be running the callbacks must not race with them.
    regs[3].Stop();
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // Three callbacks stay registered; the fourth runs only if Set took it off the list before
    // Stop could, hence 3 or 4.
    EXPECT_GE(callbacks.load(), 3);
    EXPECT_LE(callbacks.load(), 4);
  }
}

}  // namespace
}  // namespace vrelsignal
