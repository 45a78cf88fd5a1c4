#include "common/rpc/rpccache/rpccache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>

namespace rpccache {
namespace {

// A value that records its closing; busy values are not handed out, ended ones are stale.
struct Val {
  int id = 0;
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<bool> busy = std::make_shared<bool>(false);
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

Options<Val> Opts(int cap, int keycap, Duration exp = Duration(0)) {
  Options<Val> o;
  o.Capacity = cap;
  o.KeyCapacity = keycap;
  o.Expiration = exp;
  o.Close = [](Val& v) {
    v.closes->fetch_add(1);
    return errs::Error();
  };
  o.Stale = [](const Val& v) { return *v.ended; };
  o.Unblocked = [](const Val& v) { return !*v.busy; };
  return o;
}

Val V(int id) { return Val{id}; }

TEST(Cache, Bounds) {
  struct Case {
    const char* name;
    int cap, keycap;
    std::vector<std::string> puts;       // keys, values numbered 1, 2, ... in order
    std::vector<int> closed;             // values closed by the puts
    size_t cached;
  };
  const std::vector<Case> cases = {
      {"no bounds", 0, 0, {"a", "a", "b"}, {}, 3},
      {"caching off by capacity", -1, 0, {"a", "b"}, {1, 2}, 0},
      {"caching off by key capacity", 0, -1, {"a"}, {1}, 0},
      {"key capacity 1 closes the first", 0, 1, {"a", "a"}, {1}, 1},
      {"capacity 2 closes the oldest", 2, 0, {"a", "b", "c"}, {1}, 2},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    Cache<std::string, Val> cache(Opts(c.cap, c.keycap), clock);
    std::vector<Val> vals;
    for (size_t i = 0; i < c.puts.size(); i++) {
      vals.push_back(V(static_cast<int>(i + 1)));
      cache.Put(c.puts[i], vals.back());
    }
    std::vector<int> closed;
    for (const auto& v : vals) {
      if (v.closes->load() > 0) closed.push_back(v.id);
    }
    EXPECT_EQ(closed, c.closed) << c.name;
    EXPECT_EQ(cache.Cached(), c.cached) << c.name;
  }
}

TEST(Cache, TakePrefersNewestUsable) {
  Cache<std::string, Val> cache(Opts(0, 0), std::make_shared<FakeClock>());
  Val old_v = V(1), new_v = V(2);
  cache.Put("k", old_v);
  cache.Put("k", new_v);
  *new_v.busy = true;
  auto got = cache.Take("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 1);  // the busy newer one stays cached
  EXPECT_EQ(cache.Cached(), 1u);
  EXPECT_FALSE(cache.Take("k"));
  *new_v.busy = false;
  EXPECT_EQ(cache.Take("k")->id, 2);
  EXPECT_FALSE(cache.Take("other"));
}

TEST(Cache, StaleValuesAreClosedNotGiven) {
  Cache<std::string, Val> cache(Opts(0, 0), std::make_shared<FakeClock>());
  Val a = V(1), b = V(2);
  cache.Put("k", a);
  cache.Put("k", b);
  *b.ended = true;
  EXPECT_EQ(cache.Take("k")->id, 1);
  EXPECT_EQ(b.closes->load(), 1);
  Val c = V(3);
  *c.ended = true;
  cache.Put("k", c);  // stale on Put: closed at once
  EXPECT_EQ(c.closes->load(), 1);
  EXPECT_EQ(cache.Cached(), 0u);
}

TEST(Cache, IdleExpiry) {
  auto clock = std::make_shared<FakeClock>();
  Cache<std::string, Val> cache(Opts(0, 0, std::chrono::minutes(2)), clock);
  Val a = V(1), b = V(2);
  cache.Put("k", a);
  clock->Advance(std::chrono::minutes(1));
  cache.Put("j", b);
  // Taken before its expiry: handed out and its timer cancelled.
  auto got = cache.Take("j");
  ASSERT_TRUE(got);
  clock->Advance(std::chrono::seconds(61));
  EXPECT_EQ(a.closes->load(), 1);
  EXPECT_FALSE(cache.Take("k"));
  clock->Advance(std::chrono::minutes(5));
  EXPECT_EQ(b.closes->load(), 0);
  EXPECT_EQ(clock->Pending(), 0u);
  EXPECT_EQ(cache.Cached(), 0u);
}

TEST(Cache, CloseClosesAllAndRefusesMore) {
  auto clock = std::make_shared<FakeClock>();
  auto opts = Opts(0, 0, std::chrono::minutes(2));
  opts.Close = [](Val& v) {
    v.closes->fetch_add(1);
    return errs::Newf("close {}", v.id);
  };
  Cache<std::string, Val> cache(opts, clock);
  Val a = V(1), b = V(2), c = V(3);
  cache.Put("a", a);
  cache.Put("b", b);
  errs::Error err = cache.Close();
  EXPECT_EQ(a.closes->load(), 1);
  EXPECT_EQ(b.closes->load(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Joined().size(), 2u);
  cache.Put("c", c);
  EXPECT_EQ(c.closes->load(), 1);
  EXPECT_FALSE(cache.Take("c"));
  clock->Advance(std::chrono::minutes(3));
  EXPECT_EQ(a.closes->load(), 1);  // timers were stopped, no second close
}

// Destroying a cache closes what it holds and leaves no timer behind on a clock that lives on.
TEST(Cache, DestructionClosesValuesAndStopsTimers) {
  auto clock = std::make_shared<FakeClock>();
  Val a = V(1), b = V(2), taken = V(3);
  {
    Cache<std::string, Val> cache(Opts(0, 0, std::chrono::minutes(2)), clock);
    cache.Put("a", a);
    cache.Put("b", b);
    cache.Put("t", taken);
    ASSERT_TRUE(cache.Take("t"));
    EXPECT_EQ(clock->Pending(), 2u);
  }
  EXPECT_EQ(a.closes->load(), 1);
  EXPECT_EQ(b.closes->load(), 1);
  EXPECT_EQ(taken.closes->load(), 0);  // it was handed out, so it is the taker's
  EXPECT_EQ(clock->Pending(), 0u);
  clock->Advance(std::chrono::minutes(3));  // nothing fires on the destroyed cache
  EXPECT_EQ(a.closes->load(), 1);
}

// An expiry that has fired but not finished when the cache is destroyed: the destructor waits
// for it, so it never touches a destroyed cache, and its value is closed once.
TEST(Cache, DestructionWaitsForAFiringExpiry) {
  for (bool taken_first : {false, true}) {
    auto clock = std::make_shared<FakeClock>();
    std::mutex mu;
    std::condition_variable cv;
    bool in_close = false, release = false;
    auto opts = Opts(0, 0, std::chrono::minutes(2));
    opts.Close = [&](Val& v) {
      std::unique_lock lock(mu);
      in_close = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      v.closes->fetch_add(1);
      return errs::Error();
    };
    auto cache = std::make_unique<Cache<std::string, Val>>(opts, clock);
    Val a = V(1);
    cache->Put("a", a);
    std::thread expiry([&] { clock->Advance(std::chrono::minutes(3)); });
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_close; }));
    }
    // The timer has fired: Take finds nothing to give, the expiry closes the value.
    if (taken_first) {
      EXPECT_FALSE(cache->Take("a"));
    }
    std::thread destroy([&] { cache.reset(); });
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    destroy.join();
    expiry.join();
    EXPECT_EQ(a.closes->load(), 1);
  }
}

TEST(RealClock, FiresAndStops) {
  auto clock = NewRealClock();
  std::atomic<int> fired{0};
  auto t1 = clock->AfterFunc(std::chrono::milliseconds(1), [&] { fired++; });
  auto t2 = clock->AfterFunc(std::chrono::hours(1), [&] { fired += 10; });
  EXPECT_TRUE(t2->Stop());
  for (int i = 0; i < 2000 && fired.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(t1->Stop());
}

}  // namespace
}  // namespace rpccache
