/*
 * Answers job queue calls without a queue behind them. The constructor builds the job list once,
 * Pop hands out a copy of it, and Len works from its request alone. The remaining methods are
 * stamped out by one macro and share a single error.
 */
#include "testutil/workqstub/workqstub.h"

namespace workqstub {

using namespace internalpb;

namespace {
// 12 is the number gRPC uses for its Unimplemented status.
errs::Error Unimplemented() { return errs::WithCode(errs::New("unimplemented"), 12); }
}  // namespace

// Every field follows from the index, so two stubs of one size hold equal jobs. Job 3 gets sixteen
// bytes of 3 as stream ID, position 23757, health 0.5003 and placement 3. The ID byte wraps at
// 256, so job 257 shares the ID of job 1 and differs from it by position.
StubWorkQueue::StubWorkQueue(size_t pop_jobs) {
  jobs_.resize(pop_jobs);
  for (size_t i = 0; i < pop_jobs; ++i) {
    RepairJob& j = jobs_[i];
    j.StreamId.assign(16, static_cast<uint8_t>(i));
    j.Position = i * 7919;
    j.Health = 0.5 + static_cast<double>(i) / 1e4;
    j.InsertedAt = timeutil::Time::Unix(1700000000 + static_cast<int64_t>(i), 0);
    j.NumAttempts = 1;
    j.Placement = static_cast<int32_t>(i % 5);
    j.NumNormalizedHealthy = 40;
    j.NumNormalizedRetrievable = 45;
  }
}

errs::Result<std::unique_ptr<WorkQueuePopResponse>> StubWorkQueue::Pop(const context::Context&, const WorkQueuePopRequest&) {
  auto resp = std::make_unique<WorkQueuePopResponse>();
  resp->Jobs = jobs_;
  return resp;
}

errs::Result<std::unique_ptr<WorkQueueLengthResponse>> StubWorkQueue::Len(const context::Context&, const WorkQueueLengthRequest& req) {
  auto resp = std::make_unique<WorkQueueLengthResponse>();
  // Placement 7 gives 70; widening before the multiplication keeps large placements from
  // overflowing 32 bits.
  resp->RepairLength = static_cast<int64_t>(req.Placement) * 10;
  return resp;
}

// Defines one method that ignores its context and request; each line below must match an override
// declared in the class.
#define STUB_UNIMPLEMENTED(Method, Req, Resp)                                                                \
  errs::Result<std::unique_ptr<Resp>> StubWorkQueue::Method(const context::Context&, const Req&) { \
    return errs::Unexpected(Unimplemented());                                                             \
  }
STUB_UNIMPLEMENTED(Push, WorkQueuePushRequest, WorkQueuePushResponse)
STUB_UNIMPLEMENTED(PushBatch, WorkQueuePushBatchRequest, WorkQueuePushBatchResponse)
STUB_UNIMPLEMENTED(Peek, WorkQueuePeekRequest, WorkQueuePeekResponse)
STUB_UNIMPLEMENTED(Delete, WorkQueueDeleteRequest, WorkQueueDeleteResponse)
STUB_UNIMPLEMENTED(Inspect, WorkQueueInspectRequest, WorkQueueInspectResponse)
STUB_UNIMPLEMENTED(Stat, WorkQueueStatRequest, WorkQueueStatResponse)
STUB_UNIMPLEMENTED(Truncate, WorkQueueTruncateRequest, WorkQueueTruncateResponse)
STUB_UNIMPLEMENTED(Clean, WorkQueueCleanRequest, WorkQueueCleanResponse)
STUB_UNIMPLEMENTED(Trim, WorkQueueTrimRequest, WorkQueueTrimResponse)
STUB_UNIMPLEMENTED(TestingSetAttemptedTime, WorkQueueTestingSetAttemptedTimeRequest, WorkQueueTestingSetAttemptedTimeResponse)
STUB_UNIMPLEMENTED(TestingSetUpdatedTime, WorkQueueTestingSetUpdatedTimeRequest, WorkQueueTestingSetUpdatedTimeResponse)
#undef STUB_UNIMPLEMENTED

}  // namespace workqstub
