/*
 * Tests the instance identifier's length limit, the deltas of a registry view, the series
 * InitMetrics registers and the host name form of the metrics ID. The view and registration tests
 * each use a local registry, so their counts don't depend on what else the process has registered.
 */
#include "common/process/telemetry.h"

#include <gtest/gtest.h>

#include <map>

namespace process {
namespace {

TEST(MetricsInstance, PrefixAndLimit) {
  EXPECT_EQ(internal::MetricsInstance("", std::string(60, 'a')), std::string(52, 'a'));
  // The prefix takes 4 of the 52 bytes, leaving 48 for the ID.
  EXPECT_EQ(internal::MetricsInstance("pre-", std::string(50, 'b')), "pre-" + std::string(48, 'b'));
  EXPECT_EQ(internal::MetricsInstance("p-", "host_1"), "p-host_1");
  EXPECT_FALSE(internal::MetricsInstance("", "").empty());  // the default instance
}

TEST(DeltaView, DeltaFromSecondRead) {
  metrics::Registry reg;
  auto& m = reg.ScopeNamed("pkg").GetMeter("hits");
  auto view = internal::DeltaView(&reg);
  auto read = [&] {
    std::map<std::string, double> got;
    view([&](std::string_view k, double v) { got[std::string(k)] = v; });
    return got;
  };
  m.Mark(5);
  auto first = read();
  EXPECT_EQ(first["hits,scope=pkg total"], 5);
  // The first read has no earlier total to subtract, so the key must be absent rather than zero.
  EXPECT_EQ(first.count("hits,scope=pkg delta"), 0u);
  m.Mark(3);
  auto second = read();
  EXPECT_EQ(second["hits,scope=pkg total"], 8);
  EXPECT_EQ(second["hits,scope=pkg delta"], 3);
  // Nothing was marked since the second read, so the delta is 8 - 8 = 0 and is still sent.
  EXPECT_EQ(read()["hits,scope=pkg delta"], 0);
  // Each view keeps its own bookkeeping.
  auto other = internal::DeltaView(&reg);
  std::map<std::string, double> got;
  other([&](std::string_view k, double v) { got[std::string(k)] = v; });
  EXPECT_EQ(got.count("hits,scope=pkg delta"), 0u);
}

// InitMetrics registers the process statistics and the build's series whether or not metrics
// are sent, so the debug pages show them too; a second call adds nothing.
TEST(InitMetrics, RegistersEnvironment) {
  metrics::Registry reg;
  for (int i = 0; i < 2; i++) ASSERT_FALSE(InitMetrics(context::Background(), logger::Nop(), &reg, "", {}));
  std::map<std::string, int> seen;
  std::map<std::string, double> values;
  reg.Stats([&](const metrics::SeriesKey& key, std::string_view field, double v) {
    std::string k = key.measurement;
    // Tags are part of the key, so series that differ only in tags are not counted as duplicates.
    for (const auto& [tk, tv] : key.tags) k += "," + tk + "=" + tv;
    k += " " + std::string(field);
    // Counts reports within a single Stats pass; a 1 after two InitMetrics calls shows that the
    // second added no duplicate.
    seen[k]++;
    values[k] = v;
  });
  for (const char* k : {"version_info release", "version_info commit", "version_info major", "process uptime_sec",
                        "process threads", "process open_fds", "process rss_bytes"}) {
    EXPECT_EQ(seen[k], 1) << k;
  }
  // Thread count and memory vary by machine and run, so only lower bounds are checked.
  EXPECT_GE(values["process threads"], 1);
  EXPECT_GT(values["process rss_bytes"], 0);
}

TEST(MetricsID, FromHostname) {
  std::string id = MetricsIDFromHostname(logger::Nop());
  // Also holds when the host name can't be read, as the ID is then empty.
  EXPECT_EQ(id.find('.'), std::string::npos);
}

}  // namespace
}  // namespace process
