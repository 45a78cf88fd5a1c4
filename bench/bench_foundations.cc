// Identifier text forms and piece ID derivation. Each benchmark reports allocs/op, counted by
// a global operator new hook; piece ID derivation must stay at zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "common/memory/size.h"
#include "common/quarn/nodeid.h"
#include "common/quarn/pieceid.h"
#include "common/uuid/uuid.h"

namespace {

// Reports allocations per iteration over the measured loop.
class AllocCounter {
 public:
  // Build this right before the measured loop: allocations made earlier, such as those for sample
  // inputs, are then left out of the difference.
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(benchalloc::Count()) {}
  // Runs at scope exit, after the loop. The right side of the assignment is evaluated first, so
  // the map entry made for the counter is not counted. 3000 allocations over 1000 iterations are
  // reported as 3.
  ~AllocCounter() {
    state_.counters["allocs/op"] = benchmark::Counter(static_cast<double>(benchalloc::Count() - start_),
                                                      benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// A fixed ID, the same in each run: byte 0 is 11, byte 1 is 48, byte 7 is 270 - 256 = 14, and byte
// 31 stays zero because the loop stops at 30.
quarn::NodeID SampleNode() {
  std::array<uint8_t, 32> a{};
  for (int i = 0; i < 31; i++) a[i] = static_cast<uint8_t>(i * 37 + 11);
  return quarn::NodeID(a);
}

void BM_NodeIDString(benchmark::State& state) {
  const quarn::NodeID id = SampleNode();
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = id.String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NodeIDString);

void BM_NodeIDFromString(benchmark::State& state) {
  // The text is made before the counter starts, so only parsing is counted.
  const std::string text = SampleNode().String();
  AllocCounter allocs(state);
  for (auto _ : state) {
    auto id = quarn::NodeIDFromString(text);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_NodeIDFromString);

void BM_UUIDString(benchmark::State& state) {
  std::array<uint8_t, 16> a;
  // Gives the bytes 0x00, 0x11, 0x22 up to 0xff, since 15 * 17 is 255.
  for (int i = 0; i < 16; i++) a[i] = static_cast<uint8_t>(i * 17);
  const uuid::UUID u(a);
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = u.String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_UUIDString);

void BM_UUIDFormatNoAlloc(benchmark::State& state) {
  const uuid::UUID u;
  // Holds 32 hex digits and four dashes, with no room for a terminator, so buf must not be read as
  // a C string.
  char buf[36];
  AllocCounter allocs(state);
  for (auto _ : state) {
    u.Format(buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_UUIDFormatNoAlloc);

void BM_UUIDFromString(benchmark::State& state) {
  const std::string dashed = "00112233-4455-6677-8899-aabbccddeeff";
  AllocCounter allocs(state);
  for (auto _ : state) {
    auto u = uuid::FromString(dashed);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UUIDFromString);

// Counts by hand instead of with AllocCounter, because the total is also needed here to mark the
// run as failed when it is not zero.
void BM_PieceIDDeriver(benchmark::State& state) {
  std::array<uint8_t, 32> root{};
  root[0] = 9;
  // Built once, ahead of the first count, so whatever its construction costs is charged neither to
  // the time nor to allocs/op.
  const quarn::PieceIDDeriver deriver = quarn::PieceID(root).Deriver();
  const quarn::NodeID node = SampleNode();
  int32_t n = 0;
  const uint64_t before = benchalloc::Count();
  for (auto _ : state) {
    quarn::PieceID id = deriver.Derive(node, n++);
    benchmark::DoNotOptimize(id);
  }
  // Taken before state.counters is touched, since adding an entry to that map allocates and would
  // break the zero check below.
  const uint64_t allocs = benchalloc::Count() - before;
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  if (allocs != 0) state.SkipWithError("piece ID derivation allocated");
}
BENCHMARK(BM_PieceIDDeriver);

// The same root, node and counting n as BM_PieceIDDeriver, but through PieceID::Derive with no
// deriver kept between calls. Allocations are reported here and do not fail the run.
void BM_PieceIDDerive(benchmark::State& state) {
  std::array<uint8_t, 32> root{};
  root[0] = 9;
  const quarn::PieceID piece(root);
  const quarn::NodeID node = SampleNode();
  int32_t n = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    quarn::PieceID id = piece.Derive(node, n++);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_PieceIDDerive);

void BM_SizeSet(benchmark::State& state) {
  memory::Size s;
  AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Set("1.5 GiB"));
  }
}
BENCHMARK(BM_SizeSet);

}  // namespace
