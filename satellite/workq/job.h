// The value types that the job queue server and the administration tool share: the repair job
// record with its key, and the statistics records of one heap of one placement queue.
//
// `RepairJob` is a memory format: the queue keeps jobs only as these fixed 72-byte records in
// anonymous memory mappings and moves them with plain byte copies, so every field, width and
// offset below is binding and pinned with static_asserts. Numbers are in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/uuid/uuid.h"
#include "platform/timeutil/timeutil.h"

namespace workq {

// A time field holding this many Unix seconds (1973-11-29T21:33:09Z) asks the queue to put the
// current time there. The record treats it as an ordinary number.
inline constexpr uint64_t nowMarker = 123456789;

// The key of a repair job.
struct SegmentIdentifier {
  uuid::UUID StreamID;
  uint64_t Position = 0;

  friend bool operator==(const SegmentIdentifier& a, const SegmentIdentifier& b) {
    return a.Position == b.Position && a.StreamID == b.StreamID;
  }
};

// One repair job. Times are whole seconds since the Unix epoch; 0 means unset.
struct RepairJob {
  SegmentIdentifier ID;
  double Health = 0;  // lower is more urgent
  uint64_t InsertedAt = 0;
  uint64_t LastAttemptedAt = 0;  // 0 = never attempted
  uint64_t UpdatedAt = 0;
  uint16_t NumAttempts = 0;
  uint16_t Placement = 0;
  int16_t NumNormalizedHealthy = 0;
  int16_t NumNormalizedRetrievable = 0;
  int16_t NumOutOfPlacement = 0;
  // Carries no job data. The queue uses these bytes for bookkeeping while a job is stored and
  // clears them in every copy it hands out.
  uint8_t reserved[6] = {};

  // The zero time when never attempted, else the instant LastAttemptedAt seconds after the epoch.
  timeutil::Time LastAttemptedAtTime() const {
    if (LastAttemptedAt == 0) return timeutil::Time();
    // Values past the signed range cannot come from the protocol; clamp rather than wrap.
    const uint64_t s = LastAttemptedAt > static_cast<uint64_t>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX)
                                                                          : LastAttemptedAt;
    return timeutil::Time::Unix(static_cast<int64_t>(s), 0);
  }
};

static_assert(sizeof(uuid::UUID) == 16);
static_assert(sizeof(SegmentIdentifier) == 24);
static_assert(sizeof(RepairJob) == 72);
static_assert(std::is_trivially_copyable_v<RepairJob>);
static_assert(std::is_standard_layout_v<RepairJob>);
static_assert(offsetof(RepairJob, ID) == 0);
static_assert(offsetof(RepairJob, Health) == 24);
static_assert(offsetof(RepairJob, InsertedAt) == 32);
static_assert(offsetof(RepairJob, LastAttemptedAt) == 40);
static_assert(offsetof(RepairJob, UpdatedAt) == 48);
static_assert(offsetof(RepairJob, NumAttempts) == 56);
static_assert(offsetof(RepairJob, Placement) == 58);
static_assert(offsetof(RepairJob, NumNormalizedHealthy) == 60);
static_assert(offsetof(RepairJob, NumNormalizedRetrievable) == 62);
static_assert(offsetof(RepairJob, NumOutOfPlacement) == 64);
static_assert(offsetof(RepairJob, reserved) == 66);

// One bucket of a queue histogram.
struct HistogramItem {
  int64_t NumNormalizedHealthy = 0;  // of the bucket's first job
  int64_t NumNormalizedRetrievable = 0;
  int64_t NumOutOfPlacement = 0;
  SegmentIdentifier Exemplar;  // the first job counted into the bucket
  int64_t Count = 0;
};

// Statistics of one heap of one placement queue.
struct QueueStat {
  uint16_t Placement = 0;
  int64_t Count = 0;
  timeutil::Time MaxInsertedAt;
  timeutil::Time MinInsertedAt;
  std::optional<timeutil::Time> MaxAttemptedAt;  // absent when no job was attempted
  std::optional<timeutil::Time> MinAttemptedAt;
  double MinSegmentHealth = 0;
  double MaxSegmentHealth = 0;
  std::vector<HistogramItem> Histogram;  // in no defined order
};

}  // namespace workq
