// Node selection: matching a country filter and a three-member "all of" list, which must not
// allocate, and grouping a large node list with two merge keys. Each benchmark reports
// allocs/op, counted by a global operator new hook.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "bench/alloc_counter.h"
#include "satellite/nodeselection/nodeselection.h"

namespace {

using nodeselection::SelectedNode;

quarn::NodeID NodeNumber(uint32_t i) {
  std::array<uint8_t, 32> a{};
  for (int b = 0; b < 4; b++) a[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
  a[4] = 1;
  return quarn::NodeID(a);
}

// Nodes spread over a few countries, with tags for the tag filter.
std::vector<SelectedNode> Nodes(size_t n) {
  const char* countries[] = {"DE", "FR", "US", "NO", "JP", "BR", "ZA", "AU"};
  std::vector<SelectedNode> nodes(n);
  for (size_t i = 0; i < n; i++) {
    SelectedNode& node = nodes[i];
    node.ID = NodeNumber(static_cast<uint32_t>(i));
    node.CountryCode = location::ToCountryCode(countries[i % 8]);
    node.LastNet = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + ".0";
    node.Email = "operator" + std::to_string(i % 5000) + "@example.com";
    node.Tags = nodeselection::NodeTags{};
    nodeselection::NodeTag tag;
    tag.Signer = NodeNumber(1u << 31);
    tag.Name = "soc2";
    tag.Value = {'t', 'r', 'u', 'e'};
    if (i % 3 == 0) node.Tags->push_back(tag);
  }
  return nodes;
}

template <class Body>
void Measure(benchmark::State& state, Body body) {
  const uint64_t start = benchalloc::Count();
  for (auto _ : state) body();
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(benchalloc::Count() - start), benchmark::Counter::kAvgIterations);
}

void BM_CountryFilterMatch(benchmark::State& state) {
  nodeselection::Init();
  auto filter = nodeselection::FilterFromString(R"(country("eea", "!NO", "US"))");
  const auto nodes = Nodes(1024);
  size_t i = 0, hits = 0;
  Measure(state, [&] {
    hits += (*filter)->Match(nodes[i++ & 1023]);
    benchmark::DoNotOptimize(hits);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CountryFilterMatch);

// Anchor: the bare set membership test the country filter wraps.
void BM_SetContainsAnchor(benchmark::State& state) {
  location::Set set = location::EEASet().With({location::ToCountryCode("US")});
  const auto nodes = Nodes(1024);
  size_t i = 0, hits = 0;
  Measure(state, [&] {
    hits += set.Contains(nodes[i++ & 1023].CountryCode);
    benchmark::DoNotOptimize(hits);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SetContainsAnchor);

void BM_NodeFiltersMatch(benchmark::State& state) {
  nodeselection::Init();
  const std::string signer = NodeNumber(1u << 31).String();
  auto filter = nodeselection::FilterFromString("all(continent(\"EU\"), tag(\"" + signer +
                                                "\", \"soc2\", \"true\"), exclude(country(\"NO\")))");
  const auto nodes = Nodes(1024);
  size_t i = 0, hits = 0;
  Measure(state, [&] {
    hits += (*filter)->Match(nodes[i++ & 1023]);
    benchmark::DoNotOptimize(hits);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NodeFiltersMatch);

void BM_Groups(benchmark::State& state) {
  nodeselection::Init();
  auto v = expr::Eval(R"(group(same("last_net"), same("email")))", nodeselection::attributeEnvironment());
  const nodeselection::GroupAttribute& group = v->Get<nodeselection::GroupAttributeBox>()->Get();
  const auto nodes = Nodes(static_cast<size_t>(state.range(0)));
  Measure(state, [&] {
    auto groups = group.Groups(nodes);
    benchmark::DoNotOptimize(groups);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Groups)->Arg(100000)->Unit(benchmark::kMillisecond);

// Anchor: the hashing alone, both keys' texts of every node looked up in (and once inserted into)
// one map per key, without the attribute calls and the union-find.
void BM_GroupsHashAnchor(benchmark::State& state) {
  const auto nodes = Nodes(static_cast<size_t>(state.range(0)));
  Measure(state, [&] {
    for (int key = 0; key < 2; key++) {
      std::unordered_map<std::string, int32_t> seen;
      seen.reserve(nodes.size());
      for (size_t i = 0; i < nodes.size(); i++) seen.try_emplace(key == 0 ? nodes[i].LastNet : nodes[i].Email,
                                                                 static_cast<int32_t>(i));
      benchmark::DoNotOptimize(seen);
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GroupsHashAnchor)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
