// A job queue server for RPC tests and benchmarks: Len answers from the request, Pop answers
// with a fixed list of jobs, every other method fails with "unimplemented" (code 12).
#pragma once

#include <memory>
#include <vector>

#include "satellite/internalpb/workqueue.pb.h"
#include "satellite/internalpb/workqueue_vrel.h"

namespace workqstub {

// Implements the generated job queue server interface with canned answers. The job list is filled
// at construction and no method changes it afterwards, so overlapping calls only read it and need
// no lock. Each successful call returns a newly allocated response that the caller owns. As
// nothing is stored or removed, the order of calls does not matter, and equal requests get equal
// answers.
class StubWorkQueue : public internalpb::VRELWorkQueueServer {
 public:
  // Pop returns `pop_jobs` jobs (whatever the limit asks).
  explicit StubWorkQueue(size_t pop_jobs = 1000);

  // Stores nothing, so a pushed job never appears in a later Pop.
  errs::Result<std::unique_ptr<internalpb::WorkQueuePushResponse>> Push(const context::Context&, const internalpb::WorkQueuePushRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueuePushBatchResponse>> PushBatch(const context::Context&, const internalpb::WorkQueuePushBatchRequest&) override;
  // Copies the whole list into each response, so the cost of a call grows with `pop_jobs`; with
  // zero jobs the response is empty but still a success.
  errs::Result<std::unique_ptr<internalpb::WorkQueuePopResponse>> Pop(const context::Context&, const internalpb::WorkQueuePopRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueuePeekResponse>> Peek(const context::Context&, const internalpb::WorkQueuePeekRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueDeleteResponse>> Delete(const context::Context&, const internalpb::WorkQueueDeleteRequest&) override;
  // Ten times the requested placement, unrelated to the number of jobs held, so a test can tell
  // from the answer that its request arrived intact.
  errs::Result<std::unique_ptr<internalpb::WorkQueueLengthResponse>> Len(const context::Context&, const internalpb::WorkQueueLengthRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueInspectResponse>> Inspect(const context::Context&, const internalpb::WorkQueueInspectRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueStatResponse>> Stat(const context::Context&, const internalpb::WorkQueueStatRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTruncateResponse>> Truncate(const context::Context&, const internalpb::WorkQueueTruncateRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueCleanResponse>> Clean(const context::Context&, const internalpb::WorkQueueCleanRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTrimResponse>> Trim(const context::Context&, const internalpb::WorkQueueTrimRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetAttemptedTimeResponse>> TestingSetAttemptedTime(
      const context::Context&, const internalpb::WorkQueueTestingSetAttemptedTimeRequest&) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetUpdatedTimeResponse>> TestingSetUpdatedTime(
      const context::Context&, const internalpb::WorkQueueTestingSetUpdatedTimeRequest&) override;

 private:
  // Its size is fixed by the constructor's `pop_jobs`; Pop leaves it whole.
  std::vector<internalpb::RepairJob> jobs_;
};

}  // namespace workqstub
