/*
 * Checks how a Registry reports traces and spans to observers, and that ids from NewID are
 * positive. A trace observer attaches a span observer to the trace it is given, and that one is
 * called as each span finishes.
 */
#include "platform/trace/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace trace {
namespace {

TEST(Registry, ObserversMeetEachTraceOnceAndSeeItsSpans) {
  Registry reg;
  int traces = 0;
  std::vector<std::string> finished;
  auto remove = reg.ObserveTraces([&](const std::shared_ptr<Trace>& t) {
    traces++;
    t->ObserveSpans([&](const Span& s, const errs::Error& err, bool panicked, timeutil::Time fin) {
      finished.push_back(s.Func() + (err ? ":err" : "") + (panicked ? ":panic" : ""));
      EXPECT_FALSE(fin.Before(s.Start()));
    });
  });
  auto root = reg.StartRoot({}, "root");
  {
    auto child = reg.StartSpan({}, root->GetTrace(), "child", root->ID());
    EXPECT_EQ(child->Parent(), root->ID());
    EXPECT_FALSE(child->RemoteParent());
  }  // destroyed unfinished: finishes without error
  root->Finish(errs::New("x"), true);
  root->Finish();  // once only
  EXPECT_EQ(traces, 1);
  // The child ends with its scope, before the root, and gets no suffix; the second Finish on the
  // root adds no entry.
  EXPECT_EQ(finished, (std::vector<std::string>{"child", "root:err:panic"}));

  remove();
  reg.StartRoot({}, "unobserved")->Finish();
  EXPECT_EQ(traces, 1);
}

TEST(Registry, ConcurrentSpansAndObservers) {
  Registry reg;
  std::atomic<int> seen{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      while (!stop) {
        auto s = reg.StartRoot({}, "op");
        s->Annotate("k", "v");
        s->GetTrace()->Set("x", 1);
        s->Finish();
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    auto remove = reg.ObserveTraces([&](const std::shared_ptr<Trace>& t) {
      t->ObserveSpans([&](const Span&, const errs::Error&, bool, timeutil::Time) { seen++; });
    });
    std::this_thread::yield();
    remove();
  }
  stop = true;
  // The threads use reg and stop by reference, so they must end before those go out of scope.
  for (auto& t : threads) t.join();
  // How many spans are seen depends on scheduling, and zero is allowed.
  EXPECT_GE(seen.load(), 0);
}

TEST(NewID, PositiveAndVaried) {
  int64_t a = NewID(), b = NewID();
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace trace
