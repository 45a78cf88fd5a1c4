/*
 * Answers the job queue's remote calls. Each method starts a metrics task, finds one queue by
 * placement or walks over several, lets the queue do the work and builds the reply. Return paths
 * pass through Task::Finish, so failures are counted like successes. Placements arrive as 32-bit
 * numbers and are cut to 16 bits for the lookup, and replies to Pop and Peek are filled by a
 * callback that watches the size of the packet.
 */
#include "satellite/workq/server/endpoint.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "common/uuid/uuid.h"
#include "platform/metrics/metrics.h"
#include "satellite/workq/convert.h"
#include "satellite/workq/workqueue/multi.h"
#include "vrel/vrelwire/wire.h"

namespace server {
namespace {

// The scope is looked up on first use and the reference kept; C++ makes this initialisation of a
// local static safe between threads.
metrics::Scope& mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("server");
  return scope;
}

// Records one call as a function task of the package scope: duration and failure. Each method
// looks its function up once (a static at the call site): a lookup takes the scope's lock, which
// every loop would otherwise take on every call.
class Task {
 public:
  // The task starts here, so a method creates it before any checks in order to include them in the
  // measured time.
  explicit Task(metrics::Func& fn) : task_(fn.Start()) {}
  // Reports the outcome and hands the same result back, so that a method can wrap its return value
  // in it. A new return path has to do this too, or its outcome is not recorded.
  template <class T>
  errs::Result<T> Finish(errs::Result<T> r) {
    // Done takes a plain error, so a success is reported as an empty one.
    task_.Done(r ? errs::Error() : r.error());
    return r;
  }

 private:
  metrics::Func::Task task_;
};

// Two digits for each byte, with leading zeros, so a wrong length can be read off the error text:
// 15 bytes show as 30 digits.
std::string hexOf(const std::vector<uint8_t>& b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// For the calls that take a bare stream ID instead of a whole job. The text matches the one that
// job conversion gives, so clients see the same message either way.
errs::Result<uuid::UUID> streamCheck(const std::vector<uint8_t>& id) {
  auto r = uuid::FromBytes(id);
  if (!r) return errs::Unexpected(errs::WithCause(fmt::format("invalid stream id {}: {}", hexOf(id), r.error()), r.error()));
  return *r;
}

// The cast keeps the low 16 bits and refuses nothing: -1 becomes 65535 and 65537 becomes 1. Order
// and duplicates are kept.
std::vector<uint16_t> int32SliceToPlacementConstraints(const std::vector<int32_t>& in) {
  std::vector<uint16_t> out;
  out.reserve(in.size());
  for (int32_t p : in) out.push_back(static_cast<uint16_t>(p));
  return out;
}

// A Pop or Peek answer goes out as one packet, and a client's reader takes at most this much:
// the answer holds as many jobs as fit, and a pop leaves the others queued.
constexpr size_t kMaxAnswerBytes = vrelwire::kDefaultMaximumBufferSize;
// The least one job adds to an answer (tag, length and the 16-byte stream ID), which bounds
// the number that can fit.
constexpr size_t kMinJobBytes = 1 + 1 + 18;
// An upper bound from the smallest possible job, 20 bytes, rounded down: a 100-byte answer could
// hold 5. Real jobs are larger, so the exact limit is the byte count in fillAnswer; this one
// bounds the loop and the reservation.
constexpr int64_t kMaxAnswerJobs = kMaxAnswerBytes / kMinJobBytes;

// Fills resp.Jobs while the multi-queue call asks: each job is converted once, and refused when
// its field would take the answer past kMaxAnswerBytes.
template <class Resp>
workqueue::Take fillAnswer(Resp& resp, int64_t limit) {
  // The lower bound matters as much as the upper one: a negative limit cast to size_t would ask
  // for an enormous reservation.
  resp.Jobs.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, kMaxAnswerJobs)));
  // The callback refers to resp and carries its own running byte count. So resp must outlive it,
  // and each answer needs a fresh callback.
  return [&resp, used = size_t{0}](const workq::RepairJob& job) mutable {
    // The job is converted directly into the answer to avoid a copy, which is why a refusal below
    // has to remove it again.
    internalpb::RepairJob& msg = resp.Jobs.emplace_back();
    workq::ConvertJobToProtobufInto(job, msg);
    errs::Error err;
    const size_t n = msg.computeSize(err);
    // The size of the job inside the answer: one tag byte, the length as a varint, then the
    // message. A message of 18 bytes takes 1 + 1 + 18 = 20; one of 200 bytes needs a two-byte
    // length and takes 203.
    const size_t field = 1 + minwire::SizeVarint(n) + n;
    // A job whose size cannot be computed is refused just like one that does not fit. Removing it
    // before returning false keeps the answer equal to the set of accepted jobs.
    if (err || used + field > kMaxAnswerBytes) {
      resp.Jobs.pop_back();
      return false;
    }
    // Counted only after acceptance, so that a refused job uses up no space.
    used += field;
    return true;
  };
}

// Appends one message bucket for each bucket, in the order given. The three health figures are
// narrowed to 32 bits, while the count is passed on without a cast.
void histToProto(const workq::QueueStat& s, internalpb::QueueStat& out) {
  out.Histogram.reserve(s.Histogram.size());
  for (const auto& h : s.Histogram) {
    auto& b = out.Histogram.emplace_back();
    b.Count = h.Count;
    b.NumOutOfPlacement = static_cast<int32_t>(h.NumOutOfPlacement);
    b.NumNormalizedHealthy = static_cast<int32_t>(h.NumNormalizedHealthy);
    b.NumNormalizedRetrievable = static_cast<int32_t>(h.NumNormalizedRetrievable);
    const auto& id = h.Exemplar.StreamID.Array();
    // Written as the 16 raw bytes of the ID; the client ends its histogram at a bucket whose ID
    // has another length.
    b.ExemplarStreamId.assign(id.begin(), id.end());
    b.ExemplarPosition = h.Exemplar.Position;
  }
}

// The two records of one queue: the priority heap's without attempt times, then the retry
// heap's.
void appendStats(int32_t placement, const workq::QueueStat& repair, const workq::QueueStat& retry, bool withHistogram,
                 internalpb::WorkQueueStatResponse& resp) {
  // The order is part of the protocol: both records carry the same placement, and nothing set here
  // names the heap they describe.
  for (int i = 0; i < 2; i++) {
    const workq::QueueStat& s = i == 0 ? repair : retry;
    auto& out = resp.Stats.emplace_back();
    out.Placement = placement;
    out.Count = s.Count;
    out.MaxInsertedAt = s.MaxInsertedAt;
    out.MinInsertedAt = s.MinInsertedAt;
    // For the priority heap the attempt times stay absent, whatever the statistic holds.
    if (i == 1) {
      out.MaxAttemptedAt = s.MaxAttemptedAt;
      out.MinAttemptedAt = s.MinAttemptedAt;
    }
    out.MinSegmentHealth = s.MinSegmentHealth;
    out.MaxSegmentHealth = s.MaxSegmentHealth;
    if (withHistogram) histToProto(s, out);
  }
}

// Keeps the low 32 bits, so a count above the signed range wraps: 2^32 + 5 gives 5, and 2^31 gives
// -2147483648.
int32_t cut32(int64_t n) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n))); }

}  // namespace

std::shared_ptr<WorkqEndpoint> NewEndpoint(logger::Logger log, QueueMap* queues) {
  return std::make_shared<WorkqEndpoint>(std::move(log), queues);
}

// The lookup uses the cut placement but the error names the number as it was sent. A request for
// 65537 therefore reaches queue 1, and -1 reaches queue 65535.
errs::Result<std::shared_ptr<workqueue::Queue>> WorkqEndpoint::queueOf(int32_t placement) {
  auto q = queues_->GetQueue(static_cast<uint16_t>(placement));
  if (!q) {
    return errs::Unexpected(
        errs::WithCause(fmt::format("failed to get queue for placement {}: {}", placement, q.error()), q.error()));
  }
  return q;
}

// Shared by Push and PushBatch. The queue is looked up before the job is converted, so a job with
// both a bad placement and a bad ID reports the placement. Conversion cuts the placement in the
// same way as the lookup, so the stored job always names the queue it is in.
errs::Result<bool> WorkqEndpoint::pushOne(const internalpb::RepairJob& msg) {
  auto q = queueOf(msg.Placement);
  if (!q) return errs::Unexpected(q.error());
  auto job = workq::ConvertJobFromProtobuf(msg);
  if (!job) return errs::Unexpected(errs::WithCause(fmt::format("invalid job: {}", job.error()), job.error()));
  // A NaN has no place in the health order and would break the heap for every other job of the
  // placement.
  if (std::isnan(job->Health)) return errs::Unexpected(errs::New("invalid job: segment health is NaN"));
  return (*q)->Insert(*job);
}

errs::Result<std::unique_ptr<internalpb::WorkQueuePushResponse>> WorkqEndpoint::Push(
    const context::Context&, const internalpb::WorkQueuePushRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Push");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueuePushResponse>>;
  // The job is an optional part of the message and must be checked before it is dereferenced.
  if (!req.Job) return task.Finish(R(errs::Unexpected(errs::New("missing job"))));
  auto inserted = pushOne(*req.Job);
  // The error is passed on without a prefix, since pushOne has already said which step failed.
  if (!inserted) return task.Finish(R(errs::Unexpected(inserted.error())));
  auto resp = std::make_unique<internalpb::WorkQueuePushResponse>();
  resp->NewlyInserted = *inserted;
  return task.Finish(R(std::move(resp)));
}

// Tries each job even after a failure. With three jobs of which the second is bad, the first and
// third are inserted and stay so, yet the caller receives only an error and no flags.
errs::Result<std::unique_ptr<internalpb::WorkQueuePushBatchResponse>> WorkqEndpoint::PushBatch(
    const context::Context&, const internalpb::WorkQueuePushBatchRequest& req) {
  static metrics::Func& fn = mon().GetFunc("PushBatch");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueuePushBatchResponse>>;
  auto resp = std::make_unique<internalpb::WorkQueuePushBatchResponse>();
  resp->NewlyInserted.reserve(req.Jobs.size());
  std::vector<errs::Error> failed;
  for (const auto& job : req.Jobs) {
    auto inserted = pushOne(job);
    if (!inserted) {
      // A failed job adds no flag, so from here on the flags no longer line up with the request.
      // That does not matter, because one failure is enough to discard the reply.
      failed.push_back(inserted.error());
      continue;
    }
    resp->NewlyInserted.push_back(*inserted);
  }
  if (!failed.empty()) {
    // The text lists the failures one per line in request order, while the combined error is kept
    // as the cause for code that matches errors.
    std::string joined;
    for (size_t i = 0; i < failed.size(); i++) {
      if (i > 0) joined += "\n";
      joined += failed[i].Text();
    }
    return task.Finish(R(errs::Unexpected(
        errs::WithCause(fmt::format("could not push all jobs to queues: {}", joined), errs::Combine(failed)))));
  }
  return task.Finish(R(std::move(resp)));
}

// Chooses queues by the two placement lists and lets the multi-queue call feed the answer one job
// at a time. The callback's refusal, not only the limit, can end the answer, so a client may get
// fewer jobs than it asked for while more are queued.
errs::Result<std::unique_ptr<internalpb::WorkQueuePopResponse>> WorkqEndpoint::Pop(
    const context::Context&, const internalpb::WorkQueuePopRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Pop");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueuePopResponse>>;
  auto included = int32SliceToPlacementConstraints(req.IncludedPlacements);
  auto excluded = int32SliceToPlacementConstraints(req.ExcludedPlacements);
  auto chosen = queues_->ChooseQueues(included, excluded);
  // The reply lives on the heap, so the reference held by the callback stays valid until the call
  // is done; moving the pointer afterwards does not move the reply.
  auto resp = std::make_unique<internalpb::WorkQueuePopResponse>();
  // Caps the limit from above only. Negative values pass through here and are handled separately
  // for the reservation in fillAnswer.
  const int64_t limit = std::min<int64_t>(req.Limit, kMaxAnswerJobs);
  (void)workqueue::PopNMultipleQueues(limit, chosen, fillAnswer(*resp, limit));
  return task.Finish(R(std::move(resp)));
}

// Takes the same steps as Pop, with the same caps, and differs only in the multi-queue call. A
// change to the limits or to the placement lists belongs in both methods.
errs::Result<std::unique_ptr<internalpb::WorkQueuePeekResponse>> WorkqEndpoint::Peek(
    const context::Context&, const internalpb::WorkQueuePeekRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Peek");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueuePeekResponse>>;
  auto included = int32SliceToPlacementConstraints(req.IncludedPlacements);
  auto excluded = int32SliceToPlacementConstraints(req.ExcludedPlacements);
  auto chosen = queues_->ChooseQueues(included, excluded);
  auto resp = std::make_unique<internalpb::WorkQueuePeekResponse>();
  const int64_t limit = std::min<int64_t>(req.Limit, kMaxAnswerJobs);
  (void)workqueue::PeekNMultipleQueues(limit, chosen, fillAnswer(*resp, limit));
  return task.Finish(R(std::move(resp)));
}

// The stream ID is checked first, so a malformed one is reported without touching a queue.
errs::Result<std::unique_ptr<internalpb::WorkQueueDeleteResponse>> WorkqEndpoint::Delete(
    const context::Context&, const internalpb::WorkQueueDeleteRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Delete");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueDeleteResponse>>;
  auto stream = streamCheck(req.StreamId);
  if (!stream) return task.Finish(R(errs::Unexpected(stream.error())));
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  auto resp = std::make_unique<internalpb::WorkQueueDeleteResponse>();
  // Whether something was deleted is data in the reply, not an error, so a false still counts as a
  // successful call in the metrics.
  resp->DidDelete = (*q)->Delete(*stream, req.Position);
  return task.Finish(R(std::move(resp)));
}

errs::Result<std::unique_ptr<internalpb::WorkQueueLengthResponse>> WorkqEndpoint::Len(
    const context::Context&, const internalpb::WorkQueueLengthRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Len");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueLengthResponse>>;
  auto resp = std::make_unique<internalpb::WorkQueueLengthResponse>();
  // The flag takes precedence: when it is set, the placement in the request is not read.
  if (req.AllPlacements) {
    for (const auto& [p, q] : queues_->GetAllQueues()) {
      // The repair and retry lengths are summed separately; a job total would be the sum of both
      // fields.
      auto [repair, retry] = q->Len();
      resp->RepairLength += repair;
      resp->RetryLength += retry;
    }
    return task.Finish(R(std::move(resp)));
  }
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  auto [repair, retry] = (*q)->Len();
  resp->RepairLength = repair;
  resp->RetryLength = retry;
  return task.Finish(R(std::move(resp)));
}

errs::Result<std::unique_ptr<internalpb::WorkQueueInspectResponse>> WorkqEndpoint::Inspect(
    const context::Context&, const internalpb::WorkQueueInspectRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Inspect");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueInspectResponse>>;
  auto stream = streamCheck(req.StreamId);
  if (!stream) return task.Finish(R(errs::Unexpected(stream.error())));
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  auto job = (*q)->Inspect(*stream, req.Position);
  auto resp = std::make_unique<internalpb::WorkQueueInspectResponse>();
  // The reply carries a job even when none was found, namely a default record with no times and
  // zero counts. Readers have to look at Found to tell that apart from a real job.
  resp->Job = workq::ConvertJobToProtobuf(job.value_or(workq::RepairJob{}));
  resp->Found = job.has_value();
  return task.Finish(R(std::move(resp)));
}

// The one method here that uses its context, which it hands to the statistics call of the queue.
errs::Result<std::unique_ptr<internalpb::WorkQueueStatResponse>> WorkqEndpoint::Stat(
    const context::Context& ctx, const internalpb::WorkQueueStatRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Stat");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueStatResponse>>;
  auto resp = std::make_unique<internalpb::WorkQueueStatResponse>();
  if (req.AllPlacements) {
    for (const auto& [p, q] : queues_->GetAllQueues()) {
      auto st = q->Stat(ctx);
      if (!st) {
        // One failing queue fails the whole call, and the records already collected from other
        // queues are dropped. The placement is named because the caller did not ask for a
        // particular one.
        return task.Finish(R(errs::Unexpected(errs::WithCause(
            fmt::format("could not collect statistics from queue for placement {}: {}", p, st.error()), st.error()))));
      }
      // Adds two records for each queue, so three queues give six.
      appendStats(p, st->first, st->second, req.WithHistogram, *resp);
    }
    return task.Finish(R(std::move(resp)));
  }
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  auto st = (*q)->Stat(ctx);
  if (!st) return task.Finish(R(errs::Unexpected(st.error())));
  // The records repeat the placement as it was requested, not as it was cut: a request for 65537
  // reads queue 1 but its records say 65537.
  appendStats(req.Placement, st->first, st->second, req.WithHistogram, *resp);
  return task.Finish(R(std::move(resp)));
}

errs::Result<std::unique_ptr<internalpb::WorkQueueTruncateResponse>> WorkqEndpoint::Truncate(
    const context::Context&, const internalpb::WorkQueueTruncateRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Truncate");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueTruncateResponse>>;
  // Only the flag selects all queues here. A negative placement does not, unlike in Clean and
  // Trim: it is cut to 16 bits and empties that single queue, so -1 means queue 65535.
  if (req.AllPlacements) {
    for (const auto& [p, q] : queues_->GetAllQueues()) q->Truncate();
  } else {
    auto q = queueOf(req.Placement);
    if (!q) return task.Finish(R(errs::Unexpected(q.error())));
    (*q)->Truncate();
  }
  return task.Finish(R(std::make_unique<internalpb::WorkQueueTruncateResponse>()));
}

errs::Result<std::unique_ptr<internalpb::WorkQueueCleanResponse>> WorkqEndpoint::Clean(
    const context::Context&, const internalpb::WorkQueueCleanRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Clean");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueCleanResponse>>;
  auto resp = std::make_unique<internalpb::WorkQueueCleanResponse>();
  // A negative placement means all queues as well, so the lookup below is reached only with a
  // placement of 0 or more.
  if (req.Placement < 0 || req.AllPlacements) {
    // Summed in 64 bits and cut once at the end, so intermediate totals cannot overflow the 32-bit
    // reply field.
    int64_t sum = 0;
    for (const auto& [p, q] : queues_->GetAllQueues()) sum += q->Clean(req.UpdatedBefore);
    resp->RemovedSegments = cut32(sum);
    return task.Finish(R(std::move(resp)));
  }
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  resp->RemovedSegments = cut32((*q)->Clean(req.UpdatedBefore));
  return task.Finish(R(std::move(resp)));
}

errs::Result<std::unique_ptr<internalpb::WorkQueueTrimResponse>> WorkqEndpoint::Trim(
    const context::Context&, const internalpb::WorkQueueTrimRequest& req) {
  static metrics::Func& fn = mon().GetFunc("Trim");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueTrimResponse>>;
  auto resp = std::make_unique<internalpb::WorkQueueTrimResponse>();
  // Selects queues by the same rule as Clean; the two conditions need to stay alike.
  if (req.Placement < 0 || req.AllPlacements) {
    int64_t sum = 0;
    for (const auto& [p, q] : queues_->GetAllQueues()) sum += q->Trim(req.HealthGreaterThan);
    resp->RemovedSegments = cut32(sum);
    return task.Finish(R(std::move(resp)));
  }
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  // The threshold goes to the queue unchanged, and the removed count is cut to the reply's width
  // as in the branch above.
  resp->RemovedSegments = cut32((*q)->Trim(req.HealthGreaterThan));
  return task.Finish(R(std::move(resp)));
}

// Looks up the queue before checking the stream ID, the reverse of Delete and Inspect, so a
// request with both wrong reports the placement.
errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetAttemptedTimeResponse>> WorkqEndpoint::TestingSetAttemptedTime(
    const context::Context&, const internalpb::WorkQueueTestingSetAttemptedTimeRequest& req) {
  static metrics::Func& fn = mon().GetFunc("TestingSetAttemptedTime");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetAttemptedTimeResponse>>;
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  auto stream = streamCheck(req.StreamId);
  if (!stream) return task.Finish(R(errs::Unexpected(stream.error())));
  auto resp = std::make_unique<internalpb::WorkQueueTestingSetAttemptedTimeResponse>();
  resp->RowsAffected = cut32((*q)->TestingSetAttemptedTime(*stream, req.Position, req.NewTime));
  return task.Finish(R(std::move(resp)));
}

// The counterpart for the update time, with the same order of checks.
errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetUpdatedTimeResponse>> WorkqEndpoint::TestingSetUpdatedTime(
    const context::Context&, const internalpb::WorkQueueTestingSetUpdatedTimeRequest& req) {
  static metrics::Func& fn = mon().GetFunc("TestingSetUpdatedTime");
  Task task(fn);
  using R = errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetUpdatedTimeResponse>>;
  auto q = queueOf(req.Placement);
  if (!q) return task.Finish(R(errs::Unexpected(q.error())));
  auto stream = streamCheck(req.StreamId);
  if (!stream) return task.Finish(R(errs::Unexpected(stream.error())));
  auto resp = std::make_unique<internalpb::WorkQueueTestingSetUpdatedTimeResponse>();
  // The result is a count, so a key that matches nothing is not turned into an error here.
  resp->RowsAffected = cut32((*q)->TestingSetUpdatedTime(*stream, req.Position, req.NewTime));
  return task.Finish(R(std::move(resp)));
}

}  // namespace server
