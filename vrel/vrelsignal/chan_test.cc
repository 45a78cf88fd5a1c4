/*
 * Exercises the channel as a one-slot semaphore, as a rendezvous and after Close, with a second
 * thread where an operation has to block.
 */
#include "vrel/vrelsignal/chan.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vrelsignal {
namespace {

TEST(Chan, OneSlotSemaphore) {
  Chan sem;
  sem.Make(1);
  EXPECT_FALSE(sem.Full());
  EXPECT_FALSE(sem.Full());  // Full leaves the channel empty
  sem.Send();
  EXPECT_TRUE(sem.Full());
  EXPECT_FALSE(sem.TrySend());
  std::atomic<bool> second{false};
  std::thread t([&] {
    sem.Send();  // blocks until the first holder gives the slot back
    second = true;
  });
  EXPECT_TRUE(sem.Recv());
  t.join();
  EXPECT_TRUE(second);
  // The second Send left one token, so one TryRecv succeeds and the next finds none.
  EXPECT_TRUE(sem.TryRecv());
  EXPECT_FALSE(sem.TryRecv());
}

TEST(Chan, RendezvousWaitsForReceiver) {
  Chan ch;  // zero value: no slots
  // No receiver waits, so the room test is 0 > 0.
  EXPECT_TRUE(ch.Full());
  EXPECT_FALSE(ch.TrySend());
  std::atomic<int> got{0};
  std::thread r([&] {
    for (int i = 0; i < 3; ++i) got += ch.Recv() ? 1 : 0;
  });
  for (int i = 0; i < 3; ++i) ch.Send();
  r.join();
  EXPECT_EQ(got, 3);
}

TEST(Chan, CloseReleasesReceivers) {
  Chan never;
  never.Close();
  EXPECT_FALSE(never.Recv());
  EXPECT_FALSE(never.Recv());

  Chan ch;
  std::thread r([&] { EXPECT_FALSE(ch.Recv()); });
  // May run before or after the thread reaches Recv; closed_ stays set, so both orders give false.
  ch.Close();
  r.join();
  EXPECT_TRUE(ch.Closed());
}

}  // namespace
}  // namespace vrelsignal
