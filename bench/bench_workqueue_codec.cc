// Encoding and decoding of the two largest job queue messages: a Pop response of 1,000 jobs and
// a PushBatch request of 10,000 jobs. Reports bytes per second and heap allocations per
// iteration; encoding into a reused buffer allocates nothing.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "satellite/internalpb/workqueue.pb.h"


namespace {

// Builds job lists from an index alone, so the messages are identical in every run, and times
// turning them into bytes and back. MakeList works for both message types because each has a Jobs
// list, and BM_Encode and BM_Decode are instantiated once per type. Both read the allocation
// counter right around the single call, which leaves the making of inputs out of the count.
internalpb::RepairJob MakeJob(uint64_t i) {
  internalpb::RepairJob j;
  j.StreamId.resize(16);
  for (int b = 0; b < 16; b++) j.StreamId[b] = static_cast<uint8_t>(i * 31 + b);
  j.Position = i * 7;
  j.Health = 0.25 + static_cast<double>(i % 1000) / 1000.0;
  j.InsertedAt = timeutil::Time::Unix(1700000000 + static_cast<int64_t>(i), 0);
  // Only every third job has a last attempt; the others keep the field's default, so a list mixes
  // both cases.
  if (i % 3 == 0) j.LastAttemptedAt = timeutil::Time::Unix(1700000500, 0);
  j.UpdatedAt = timeutil::Time::Unix(1700001000, 0);
  j.NumAttempts = static_cast<int32_t>(i % 4);
  j.Placement = static_cast<int32_t>(i % 20);
  j.NumOutOfPlacement = static_cast<int32_t>(i % 3);
  j.NumNormalizedHealthy = 50 + static_cast<int32_t>(i % 30);
  j.NumNormalizedRetrievable = 60 + static_cast<int32_t>(i % 30);
  return j;
}

template <class Msg>
Msg MakeList(int n) {
  Msg m;
  m.Jobs.reserve(n);
  for (int i = 0; i < n; i++) m.Jobs.push_back(MakeJob(i));
  return m;
}

template <class Msg>
void BM_Encode(benchmark::State& state) {
  Msg m = MakeList<Msg>(static_cast<int>(state.range(0)));
  minwire::Bytes buf;
  (void)m.MarshalAppend(buf);
  uint64_t allocs = 0;
  for (auto _ : state) {
    // MarshalAppend adds at the end, so without this the messages would pile up. The encode before
    // the loop has already grown the buffer.
    buf.clear();
    uint64_t before = benchalloc::Count();
    errs::Error err = m.MarshalAppend(buf);
    allocs += benchalloc::Count() - before;
    benchmark::DoNotOptimize(buf.data());
    if (err) state.SkipWithError("encode failed");
  }
  // The buffer holds the last message, and all are the same size, so size times iterations is the
  // total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(buf.size());
}

template <class Msg>
void BM_Decode(benchmark::State& state) {
  Msg m = MakeList<Msg>(static_cast<int>(state.range(0)));
  minwire::Bytes buf = *m.Marshal();
  uint64_t allocs = 0;
  for (auto _ : state) {
    // A new message each time, so that decoding starts from an empty list and its allocations are
    // counted in full.
    Msg out;
    uint64_t before = benchalloc::Count();
    errs::Error err = out.Unmarshal(buf);
    allocs += benchalloc::Count() - before;
    benchmark::DoNotOptimize(out.Jobs.data());
    if (err) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  // kAvgIterations divides the summed count by the number of iterations.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Encode<internalpb::WorkQueuePopResponse>)->Arg(1000);
BENCHMARK(BM_Decode<internalpb::WorkQueuePopResponse>)->Arg(1000);
BENCHMARK(BM_Encode<internalpb::WorkQueuePushBatchRequest>)->Arg(10000);
BENCHMARK(BM_Decode<internalpb::WorkQueuePushBatchRequest>)->Arg(10000);

}  // namespace
