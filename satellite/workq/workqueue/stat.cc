// Statistics and histograms of a placement queue.
#include <algorithm>
#include <unordered_map>

#include "satellite/workq/workqueue/queue.h"

namespace workqueue {

namespace {

// Bucket key: the three piece counts, each capped at 127 from above (negative values stay), as
// h | r << 7 | o << 14.
int64_t HistogramKey(const workq::RepairJob& j) {
  // The cap keeps each non-negative count within its 7 bits: counts 200, 10, 0 give 127 | 10 << 7
  // = 1407, the same key as 300, 10, 0. A healthy count of -1 has every bit set, so its key is -1
  // whatever the other two are.
  const int64_t h = std::min<int64_t>(j.NumNormalizedHealthy, 127);
  const int64_t r = std::min<int64_t>(j.NumNormalizedRetrievable, 127);
  const int64_t o = std::min<int64_t>(j.NumOutOfPlacement, 127);
  return h | (r << 7) | (o << 14);
}

// One pass over a heap's array into `stat`; buckets only when `buckets` is given.
errs::Error Summarise(const workQueue& heap, const context::Context& ctx, workq::QueueStat& stat,
                      std::unordered_map<int64_t, workq::HistogramItem>* buckets) {
  stat.Count = heap.Len();
  bool first = true;
  uint64_t minIns = 0, maxIns = 0;
  std::optional<uint64_t> minAtt, maxAtt;
  const workq::RepairJob* jobs = heap.data();
  for (int64_t i = 0; i < heap.Len(); ++i) {
    const workq::RepairJob& j = jobs[i];
    if (first || j.InsertedAt > maxIns) maxIns = j.InsertedAt;
    if (first || j.InsertedAt < minIns) minIns = j.InsertedAt;
    // A zero LastAttemptedAt stays out of the range; if no job has another value, both optionals
    // remain empty and the attempt fields are left unset.
    if (j.LastAttemptedAt != 0) {
      if (!maxAtt || j.LastAttemptedAt > *maxAtt) maxAtt = j.LastAttemptedAt;
      if (!minAtt || j.LastAttemptedAt < *minAtt) minAtt = j.LastAttemptedAt;
    }
    // The first job seeds both bounds, otherwise a starting minimum of 0 would beat every positive
    // health.
    if (first || j.Health > stat.MaxSegmentHealth) stat.MaxSegmentHealth = j.Health;
    if (first || j.Health < stat.MinSegmentHealth) stat.MinSegmentHealth = j.Health;
    if (buckets != nullptr) {
      // Only the job that opens a bucket writes its counts, uncapped, and its ID; later jobs with
      // the same key just raise Count.
      auto [it, added] = buckets->try_emplace(HistogramKey(j));
      if (added) {
        it->second.NumNormalizedHealthy = j.NumNormalizedHealthy;
        it->second.NumNormalizedRetrievable = j.NumNormalizedRetrievable;
        it->second.NumOutOfPlacement = j.NumOutOfPlacement;
        it->second.Exemplar = j.ID;
      }
      ++it->second.Count;
    }
    first = false;
    // Cancellation is checked at index 0, 1000, 2000 and so on, so one job is enough to notice it
    // and an empty heap never does.
    if (i % 1000 == 0) {
      if (errs::Error err = ctx.Err()) return err;
    }
  }
  // Seconds above INT64_MAX are clamped, since the cast would turn them negative.
  auto at = [](uint64_t s) { return timeutil::Time::Unix(static_cast<int64_t>(std::min<uint64_t>(s, INT64_MAX)), 0); };
  stat.MaxInsertedAt = at(maxIns);
  stat.MinInsertedAt = at(minIns);
  if (maxAtt) stat.MaxAttemptedAt = at(*maxAtt);
  if (minAtt) stat.MinAttemptedAt = at(*minAtt);
  return {};
}

}  // namespace

// One lock spans both passes, so the two records describe the same moment; an error in either
// discards both.
errs::Result<std::pair<workq::QueueStat, workq::QueueStat>> Queue::Stat(const context::Context& ctx) {
  mutex::Lock g(lock_);
  if (stopped_) return errs::Unexpected(errs::New("queue is stopped"));
  std::pair<workq::QueueStat, workq::QueueStat> out;
  std::unordered_map<int64_t, workq::HistogramItem> buckets;
  if (errs::Error err = Summarise(pq_, ctx, out.first, &buckets)) return errs::Unexpected(err);
  out.first.Histogram.reserve(buckets.size());
  // Buckets come out in the map's iteration order, which callers can't rely on.
  for (auto& [key, item] : buckets) out.first.Histogram.push_back(item);
  // The retry record carries no histogram of its own.
  if (errs::Error err = Summarise(rq_, ctx, out.second, nullptr)) return errs::Unexpected(err);
  return out;
}

}  // namespace workqueue
