// Placement queue costs at 1 and 10 million resident jobs, against std::priority_queue over the
// same 72-byte records, plus resident memory per job and heap allocations per operation.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "satellite/workq/convert.h"
#include "satellite/workq/server/endpoint.h"
#include "satellite/workq/workqueue/multi.h"
#include "satellite/workq/workqueue/queue.h"

namespace {

using workq::RepairJob;
using workqueue::Queue;

// The meters of the queues made here; no test reads them.
metrics::Scope& QueueMeters() {
  static metrics::Scope scope("workqueue");
  return scope;
}

// The server's defaults (2 GiB initial, 4 GiB per placement, 100 MiB release threshold).
constexpr uint64_t kInitial = 29'826'161;
// The three limits are byte sizes divided by the 72-byte record and rounded down: 4,294,967,296 /
// 72 gives 59,652,323.
constexpr uint64_t kMaxItems = 59'652'323;
constexpr uint64_t kRelease = 1'456'355;

// Draws everything from the caller's generator, so a fixed seed gives the same jobs in each run.
// Placement is fixed at 1; code that fills several queues overwrites it.
RepairJob RandomJob(std::mt19937_64& rng) {
  RepairJob j;
  uint64_t a = rng(), b = rng();
  // Two 64-bit draws fill the 16 bytes of the stream ID, which makes equal keys practically
  // impossible among the jobs generated here.
  std::memcpy(reinterpret_cast<char*>(&j.ID.StreamID), &a, 8);
  std::memcpy(reinterpret_cast<char*>(&j.ID.StreamID) + 8, &b, 8);
  j.ID.Position = rng() % 1000;
  // Health falls on steps of one millionth from 0 to 0.999999, which BM_TrimRemovingSome relies on
  // for the share it removes.
  j.Health = static_cast<double>(rng() % 1'000'000) / 1'000'000.0;
  j.InsertedAt = 1'700'000'000 + rng() % 1000;
  j.Placement = 1;
  return j;
}

// Aborts when the queue cannot be made, so callers use the result without a check.
std::unique_ptr<Queue> NewBenchQueue() {
  auto q = Queue::NewQueue(logger::Nop(), QueueMeters(), timeutil::kHour, kInitial, kMaxItems, kRelease);
  if (!q) {
    std::fprintf(stderr, "%s\n", q.error().Text().c_str());
    std::abort();
  }
  return std::move(*q);
}

// One filled queue per size, shared by the benchmarks of that size; each benchmark leaves it
// with the same jobs it found.
struct Filled {
  std::unique_ptr<Queue> q;
  // A copy of what was inserted: BM_Delete picks existing keys from it and BM_TrimRemovingSome
  // finds in it the jobs to put back.
  std::vector<RepairJob> jobs;
  // Goes on from where the fill stopped, so jobs drawn later by a benchmark are new ones and not
  // repeats of the resident jobs.
  std::mt19937_64 rng{99};
};

// The first call for a size pays for the whole fill, outside the timed loops; later calls with the
// same n get the same queue back. The entries are held by pointer, so the returned reference stays
// valid when other sizes are added.
Filled& FilledQueue(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Filled>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Filled>();
    slot->q = NewBenchQueue();
    slot->jobs.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      slot->jobs.push_back(RandomJob(slot->rng));
      (void)slot->q->Insert(slot->jobs.back());
    }
  }
  return *slot;
}

// The caller reads the counter just before its loop and calls this just after, so that setup and
// restoring are left out of the average.
void Allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(benchalloc::Count() - before) /
                                                   static_cast<double>(state.iterations()));
}

void BM_Push(benchmark::State& state) {
  Filled& f = FilledQueue(state.range(0));
  std::vector<RepairJob> extra;
  // All jobs are made before the loop, so that only Insert is timed. This needs one job per
  // iteration, hence the fixed iteration count at registration.
  extra.reserve(static_cast<size_t>(state.max_iterations));
  for (int64_t i = 0; i < static_cast<int64_t>(state.max_iterations); ++i) extra.push_back(RandomJob(f.rng));
  size_t i = 0;
  const uint64_t a0 = benchalloc::Count();
  for (auto _ : state) benchmark::DoNotOptimize(f.q->Insert(extra[i++]));
  Allocs(state, a0);
  // Takes out by key just the i jobs pushed above, which restores the shared queue.
  for (size_t k = 0; k < i; ++k) f.q->Delete(extra[k].ID.StreamID, extra[k].ID.Position);
}

void BM_Pop(benchmark::State& state) {
  Filled& f = FilledQueue(state.range(0));
  std::vector<RepairJob> popped;
  // With the room reserved, storing a popped job does not allocate and so does not show up in
  // allocs/op.
  popped.reserve(static_cast<size_t>(state.max_iterations));
  const uint64_t a0 = benchalloc::Count();
  // The result is dereferenced unchecked: the iteration count must stay below the number of
  // resident jobs.
  for (auto _ : state) popped.push_back(*f.q->Pop());
  Allocs(state, a0);
  for (auto& j : popped) (void)f.q->Insert(j);
}

void BM_PushPop(benchmark::State& state) {
  Filled& f = FilledQueue(state.range(0));
  std::vector<RepairJob> extra;
  // 65,536 prepared jobs are used in a ring, as the iteration count is open: the mask turns index
  // 65,536 back into 0.
  for (int i = 0; i < 1 << 16; ++i) extra.push_back(RandomJob(f.rng));
  size_t i = 0;
  const uint64_t a0 = benchalloc::Count();
  for (auto _ : state) {
    (void)f.q->Insert(extra[i++ & 0xFFFF]);
    benchmark::DoNotOptimize(f.q->Pop());
  }
  Allocs(state, a0);
}

void BM_Delete(benchmark::State& state) {
  Filled& f = FilledQueue(state.range(0));
  std::vector<RepairJob> victims;
  for (int64_t i = 0; i < static_cast<int64_t>(state.max_iterations); ++i) {
    // Picks with replacement, so the same job can come up twice.
    victims.push_back(f.jobs[f.rng() % f.jobs.size()]);
  }
  size_t i = 0;
  std::vector<char> found(victims.size());
  for (auto _ : state) {
    found[i] = f.q->Delete(victims[i].ID.StreamID, victims[i].ID.Position);
    ++i;
  }
  for (size_t k = 0; k < i; ++k) {
    // Only a delete that found its job is undone. If a job was drawn twice, the second delete
    // finds nothing and the job goes back once.
    if (found[k]) (void)f.q->Insert(victims[k]);
  }
}

struct PQLess {
  // std::priority_queue puts the greatest element on top, so the comparison is reversed to bring
  // up the lowest Health: of 0.2 and 0.9, 0.2 comes out first.
  bool operator()(const RepairJob& a, const RepairJob& b) const { return a.Health > b.Health; }
};

// This baseline orders by Health alone and has no lookup by key.
void BM_StdPriorityQueuePushPop(benchmark::State& state) {
  std::mt19937_64 rng(99);
  std::vector<RepairJob> base;
  // Room for the pushes, so that no push reallocates.
  base.reserve(static_cast<size_t>(state.range(0)) + 1024);
  for (int64_t i = 0; i < state.range(0); ++i) base.push_back(RandomJob(rng));
  // Moving the vector in keeps its reserved capacity, and the constructor builds the heap in one
  // linear pass instead of n pushes.
  std::priority_queue<RepairJob, std::vector<RepairJob>, PQLess> pq(PQLess(), std::move(base));
  std::vector<RepairJob> extra;
  for (int i = 0; i < 1 << 16; ++i) extra.push_back(RandomJob(rng));
  size_t i = 0;
  for (auto _ : state) {
    pq.push(extra[i++ & 0xFFFF]);
    benchmark::DoNotOptimize(pq.top());
    pq.pop();
  }
}

void BM_PeekN(benchmark::State& state) {
  const int64_t placements = state.range(0);
  // The library may call this function several times while it looks for an iteration count; the
  // static map makes the fill happen once per number of placements.
  static std::map<int64_t, workqueue::QueueSet> sets;
  workqueue::QueueSet& qs = sets[placements];
  if (qs.empty()) {
    std::mt19937_64 rng(5);
    for (int64_t p = 0; p < placements; ++p) {
      std::shared_ptr<Queue> q = NewBenchQueue();
      for (int i = 0; i < 50'000; ++i) {
        RepairJob j = RandomJob(rng);
        // The job's placement has to agree with the key its queue is stored under.
        j.Placement = static_cast<uint16_t>(p);
        (void)q->Insert(j);
      }
      qs[static_cast<uint16_t>(p)] = q;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(workqueue::PeekNMultipleQueues(100, qs));
}

// Four placements of 50,000 jobs behind the endpoint.
struct EndpointFixture {
  std::unique_ptr<server::QueueMap> map = server::NewQueueMap(
      logger::Nop(), [](uint16_t) -> errs::Result<std::shared_ptr<Queue>> { return std::shared_ptr<Queue>(NewBenchQueue()); });
  // The endpoint is given a raw pointer to the map. Members are built in declaration order and
  // destroyed in reverse, so the map must stay declared before it.
  std::shared_ptr<server::WorkqEndpoint> endpoint = server::NewEndpoint(logger::Nop(), map.get());
  EndpointFixture() {
    std::mt19937_64 rng(11);
    for (uint16_t p = 0; p < 4; ++p) {
      auto q = map->GetQueue(p);
      for (int i = 0; i < 50'000; ++i) {
        RepairJob j = RandomJob(rng);
        j.Placement = p;
        (void)(*q)->Insert(j);
      }
    }
  }
};

// The endpoint's Peek of n jobs: each job is sized into the answer as it is taken.
void BM_EndpointPeek(benchmark::State& state) {
  static EndpointFixture f;
  internalpb::WorkQueuePeekRequest req;
  req.Limit = static_cast<int32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.endpoint->Peek(context::Background(), req));
}

// Anchor for BM_EndpointPeek: the multi-queue peek with every job converted after it, as the
// endpoint did before answers were sized.
void BM_PeekThenConvert(benchmark::State& state) {
  // A fixture separate from the one in BM_EndpointPeek, but filled from the same seed, so both
  // peek at the same 200,000 jobs.
  static EndpointFixture f;
  for (auto _ : state) {
    auto jobs = workqueue::PeekNMultipleQueues(state.range(0), f.map->ChooseQueues({}, {}));
    internalpb::WorkQueuePeekResponse resp;
    // Sized once up front, so that each job is converted straight into its place in the answer.
    resp.Jobs.resize(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) workq::ConvertJobToProtobufInto(jobs[i], resp.Jobs[i]);
    benchmark::DoNotOptimize(resp);
  }
}

// A peek over many small queues, every one of them locked while it runs: the cost of the views.
void BM_PeekNManyQueues(benchmark::State& state) {
  const int64_t placements = state.range(0);
  static std::map<int64_t, workqueue::QueueSet> sets;
  workqueue::QueueSet& qs = sets[placements];
  if (qs.empty()) {
    std::mt19937_64 rng(6);
    for (int64_t p = 0; p < placements; ++p) {
      // Starts at 64 items because many queues exist at once: with kInitial, 5,000 placements
      // would ask for about 2 GiB each. Each queue gets 10 jobs, 50,000 in all.
      auto made = Queue::NewQueue(logger::Nop(), QueueMeters(), timeutil::kHour, 64, 0, kRelease);
      if (!made) std::abort();
      std::shared_ptr<Queue> q = std::move(*made);
      for (int i = 0; i < 10; ++i) {
        RepairJob j = RandomJob(rng);
        j.Placement = static_cast<uint16_t>(p);
        (void)q->Insert(j);
      }
      qs[static_cast<uint16_t>(p)] = q;
    }
  }
  const uint64_t before = benchalloc::Count();
  for (auto _ : state) benchmark::DoNotOptimize(workqueue::PeekNMultipleQueues(100, qs));
  Allocs(state, before);
}

// RandomJob sets InsertedAt to 1,700,000,000 or later, far after the cutoff of 1,000,000 seconds,
// so each iteration scans the same full queue.
void BM_Clean(benchmark::State& state) {
  Filled& f = FilledQueue(state.range(0));
  // A cutoff older than every job: the whole scan, nothing removed.
  for (auto _ : state) benchmark::DoNotOptimize(f.q->Clean(timeutil::Time::Unix(1'000'000, 0)));
}

void BM_TrimRemovingSome(benchmark::State& state) {
  Filled& f = FilledQueue(state.range(0));
  // Removes about 0.1% and rebuilds order and index; put the removed jobs back untimed.
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.q->Trim(0.999));
    state.PauseTiming();
    for (const RepairJob& j : f.jobs) {
      // Picks Health from 0.999001 to 0.999999, which is 999 of a million possible values, or
      // roughly 10,000 of 10 million jobs. Without this step later iterations would have nothing
      // left to trim.
      if (j.Health > 0.999) (void)f.q->Insert(j);
    }
    state.ResumeTiming();
  }
}

void BM_Stat(benchmark::State& state) {
  Filled& f = FilledQueue(state.range(0));
  context::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(f.q->Stat(ctx));
}

// The second number in statm is the count of resident pages; with 4,096-byte pages, 1,000 of them
// give 4,096,000 bytes. Returns 0 if the file cannot be opened or parsed.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* fp = std::fopen("/proc/self/statm", "r");
  if (fp == nullptr) return 0;
  if (std::fscanf(fp, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(fp);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Resident memory added by a fresh queue holding n jobs (arena, index and everything else).
void BM_ResidentPerJob(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::mt19937_64 rng(1234);
    // Read before the queue exists, so that its initial allocation counts too.
    const int64_t before = ResidentBytes();
    auto q = NewBenchQueue();
    // Each job is made on the fly and not kept, as a list of them would add to the resident memory
    // being measured.
    for (int64_t i = 0; i < n; ++i) (void)q->Insert(RandomJob(rng));
    const int64_t after = ResidentBytes();
    state.counters["bytes/job"] = static_cast<double>(after - before) / static_cast<double>(n);
    // The index is read under the queue's lock. The guard is declared after q, so it lets go
    // before the queue is destroyed.
    mutex::Lock g(q->lock());
    state.counters["index_bytes/job"] =
        static_cast<double>(q->indexLocked().TableBytes()) / static_cast<double>(n);
  }
}

// The longest single insert while filling a fresh queue to n jobs: the steps where the arena or
// the index grows.
void BM_WorstInsertWhileFilling(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::mt19937_64 rng(77);
    auto q = NewBenchQueue();
    int64_t worst = 0;
    for (int64_t i = 0; i < n; ++i) {
      const RepairJob j = RandomJob(rng);
      // The clock starts after the job is made, so random number generation is not part of the
      // insert time.
      const auto t0 = std::chrono::steady_clock::now();
      (void)q->Insert(j);
      // The clock's ticks are taken as nanoseconds, so the division by 1e6 below gives
      // milliseconds.
      worst = std::max<int64_t>(worst, (std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["worst_insert_ms"] = static_cast<double>(worst) / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_WorstInsertWhileFilling)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
// The fixed count bounds the vectors that BM_Push, BM_Pop and BM_Delete prepare per iteration, and
// keeps 200,000 pops well within the smaller queue of 1,000,000 jobs.
BENCHMARK(BM_Push)->Arg(1'000'000)->Arg(10'000'000)->Iterations(200'000);
BENCHMARK(BM_Pop)->Arg(1'000'000)->Arg(10'000'000)->Iterations(200'000);
BENCHMARK(BM_PushPop)->Arg(1'000'000)->Arg(10'000'000);
BENCHMARK(BM_StdPriorityQueuePushPop)->Arg(1'000'000)->Arg(10'000'000);
BENCHMARK(BM_Delete)->Arg(1'000'000)->Arg(10'000'000)->Iterations(200'000);
BENCHMARK(BM_PeekN)->Arg(4)->Arg(64);
BENCHMARK(BM_EndpointPeek)->Arg(100)->Arg(10'000);
BENCHMARK(BM_PeekThenConvert)->Arg(100)->Arg(10'000);
BENCHMARK(BM_PeekNManyQueues)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Clean)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimRemovingSome)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Stat)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
// One iteration is enough: each fills a fresh queue, and a further one would overwrite the
// counters.
BENCHMARK(BM_ResidentPerJob)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
