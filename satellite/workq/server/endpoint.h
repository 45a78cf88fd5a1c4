// The job queue endpoint: answers the 13 methods of "workqueue.WorkQueue" from the queue map.
//
// It keeps no state of its own. Calls run concurrently on the RPC server's threads; each
// single-placement method holds one queue's lock at a time, requests for all placements walk a
// snapshot of the map one queue at a time, and Pop/Peek lock all chosen queues together (in the
// multi-queue functions). The endpoint never holds a queue lock while it asks the map for a queue.
#pragma once

#include <memory>

#include "platform/logger/logger.h"
#include "satellite/internalpb/workqueue_vrel.h"
#include "satellite/workq/server/queuemap.h"

namespace server {

class WorkqEndpoint final : public internalpb::VRELWorkQueueServer {
 public:
  // `queues` is not owned and must outlive the endpoint.
  WorkqEndpoint(logger::Logger log, QueueMap* queues) : log_(std::move(log)), queues_(queues) {}

  errs::Result<std::unique_ptr<internalpb::WorkQueuePushResponse>> Push(
      const context::Context& ctx, const internalpb::WorkQueuePushRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueuePushBatchResponse>> PushBatch(
      const context::Context& ctx, const internalpb::WorkQueuePushBatchRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueuePopResponse>> Pop(
      const context::Context& ctx, const internalpb::WorkQueuePopRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueuePeekResponse>> Peek(
      const context::Context& ctx, const internalpb::WorkQueuePeekRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueDeleteResponse>> Delete(
      const context::Context& ctx, const internalpb::WorkQueueDeleteRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueLengthResponse>> Len(
      const context::Context& ctx, const internalpb::WorkQueueLengthRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueInspectResponse>> Inspect(
      const context::Context& ctx, const internalpb::WorkQueueInspectRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueStatResponse>> Stat(
      const context::Context& ctx, const internalpb::WorkQueueStatRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTruncateResponse>> Truncate(
      const context::Context& ctx, const internalpb::WorkQueueTruncateRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueCleanResponse>> Clean(
      const context::Context& ctx, const internalpb::WorkQueueCleanRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTrimResponse>> Trim(
      const context::Context& ctx, const internalpb::WorkQueueTrimRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetAttemptedTimeResponse>> TestingSetAttemptedTime(
      const context::Context& ctx, const internalpb::WorkQueueTestingSetAttemptedTimeRequest& req) override;
  errs::Result<std::unique_ptr<internalpb::WorkQueueTestingSetUpdatedTimeResponse>> TestingSetUpdatedTime(
      const context::Context& ctx, const internalpb::WorkQueueTestingSetUpdatedTimeRequest& req) override;

 private:
  errs::Result<std::shared_ptr<workqueue::Queue>> queueOf(int32_t placement);
  // Queue, conversion and insert of one pushed job.
  errs::Result<bool> pushOne(const internalpb::RepairJob& job);

  logger::Logger log_;  // the endpoint logs nothing
  QueueMap* queues_;
};

std::shared_ptr<WorkqEndpoint> NewEndpoint(logger::Logger log, QueueMap* queues);

}  // namespace server
