/*
 * Checks the metrics mainly through the walk that exporters use. Collect flattens a registry's
 * values into a map keyed by series, tags and field, such as "conns,scope=s value", and the tests
 * compare its entries, or a metric's own total, with the updates they made. Each test builds its
 * own registry, so no values carry over.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace metrics {
namespace {

std::map<std::string, double> Collect(const Registry& r) {
  std::map<std::string, double> out;
  r.Stats([&](const SeriesKey& key, std::string_view field, double value) {
    std::string k = key.measurement;
    for (const auto& [tk, tv] : key.tags) k += "," + tk + "=" + tv;
    out[k + " " + std::string(field)] = value;
  });
  return out;
}

TEST(Metrics, LookupIsStableAndTagged) {
  Registry r;
  Scope& s = r.ScopeNamed("workqueue");
  Meter& push = s.GetMeter("workq_push");
  Meter& push_p = s.GetMeter("workq_push_p", {{"placement", "3"}});
  EXPECT_EQ(&push, &s.GetMeter("workq_push"));
  EXPECT_EQ(&push_p, &s.GetMeter("workq_push_p", {{"placement", "3"}}));
  EXPECT_NE(&push_p, &s.GetMeter("workq_push_p", {{"placement", "4"}}));
  EXPECT_EQ(&s, &r.ScopeNamed("workqueue"));
  push.Mark(2);
  push_p.Mark();
  auto stats = Collect(r);
  EXPECT_EQ(stats["workq_push,scope=workqueue total"], 2);
  // The tag given at lookup stands before the scope's because the tags are sorted by key.
  EXPECT_EQ(stats["workq_push_p,placement=3,scope=workqueue total"], 1);
}

TEST(Metrics, CounterHighLow) {
  Registry r;
  Counter& c = r.ScopeNamed("s").GetCounter("conns");
  c.Inc(3);
  c.Dec(5);
  // The value goes 0, 3, -2, -1, so high and low are the extremes passed on the way, not the end
  // value.
  c.Inc(1);
  auto stats = Collect(r);
  EXPECT_EQ(stats["conns,scope=s value"], -1);
  EXPECT_EQ(stats["conns,scope=s high"], 3);
  EXPECT_EQ(stats["conns,scope=s low"], -2);
}

TEST(Metrics, FuncCountsSuccessesErrorsAndInFlight) {
  Registry r;
  Func& f = r.ScopeNamed("s").GetFunc("Pop");
  {
    auto a = f.Start();
    auto b = f.Start();
    // Two calls are in flight here, hence the highwater of 2. b fails; a has no Done and counts as
    // a success when the block ends, which also brings current back to 0.
    b.Done(errs::New("boom"));
    b.Done();  // once only
  }
  auto stats = Collect(r);
  EXPECT_EQ(stats["Pop,scope=s successes"], 1);
  EXPECT_EQ(stats["Pop,scope=s errors"], 1);
  EXPECT_EQ(stats["Pop,scope=s current"], 0);
  EXPECT_EQ(stats["Pop,scope=s highwater"], 2);
  EXPECT_EQ(stats["Pop_duration,scope=s count"], 2);
}

TEST(Metrics, ConcurrentMarks) {
  Registry r;
  Meter& m = r.ScopeNamed("s").GetMeter("m");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; j++) m.Mark();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Total(), 40000);
}

// Every server thread observes its calls' durations into one FloatVal: nothing may be lost and
// the extremes must hold whichever thread saw them.
TEST(Metrics, ConcurrentObservationsAllCount) {
  Registry r;
  IntVal& v = r.ScopeNamed("s").GetIntVal("size");
  EXPECT_EQ(Collect(r)["size,scope=s min"], 0);  // nothing observed: zeros, not the sentinels
  EXPECT_EQ(Collect(r)["size,scope=s max"], 0);
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&v, i] {
      // Thread i observes i * 10000 + 1 to (i + 1) * 10000, so together the threads give 1 to
      // 40000 once each. The sum, 800020000, and its partial sums are whole numbers a double holds
      // exactly, so the order of adding cannot change it.
      for (int j = 1; j <= kEach; j++) v.Observe(i * kEach + j);
    });
  for (auto& t : threads) t.join();
  auto stats = Collect(r);
  constexpr double kN = kThreads * kEach;
  EXPECT_EQ(stats["size,scope=s count"], kN);
  EXPECT_EQ(stats["size,scope=s sum"], kN * (kN + 1) / 2);
  EXPECT_EQ(stats["size,scope=s min"], 1);
  EXPECT_EQ(stats["size,scope=s max"], kN);
  EXPECT_GE(stats["size,scope=s recent"], 1);
}

TEST(Metrics, ObservedExtremesTable) {
  struct Case {
    std::vector<double> values;
    double min, max, recent;
  };
  // The first value must replace both infinities, as in {5}; in {9, -1e9} the last value is also
  // the new minimum.
  for (const Case& c : std::vector<Case>{{{5}, 5, 5, 5}, {{-2, 7, 3}, -2, 7, 3}, {{0, 0}, 0, 0, 0}, {{9, -1e9}, -1e9, 9, -1e9}}) {
    Registry r;
    FloatVal& f = r.ScopeNamed("s").GetFloatVal("d");
    for (double v : c.values) f.Observe(v);
    auto stats = Collect(r);
    EXPECT_EQ(stats["d,scope=s count"], double(c.values.size()));
    EXPECT_EQ(stats["d,scope=s min"], c.min);
    EXPECT_EQ(stats["d,scope=s max"], c.max);
    EXPECT_EQ(stats["d,scope=s recent"], c.recent);
  }
}

}  // namespace
}  // namespace metrics
