// The client of "workqueue.WorkQueue": one stub per method, each sending one request and
// receiving one response over a vrel connection. Stateless beyond the connection; safe to call
// from several threads as far as the connection is.
#pragma once

#include <memory>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "satellite/internalpb/workqueue.pb.h"
#include "vrel/vrel.h"

namespace internalpb {

class VRELWorkQueueClient {
 public:
  virtual ~VRELWorkQueueClient() = default;
  virtual vrel::Conn* VRELConn() const = 0;
  virtual errs::Result<std::unique_ptr<WorkQueuePushResponse>> Push(const context::Context& ctx, const WorkQueuePushRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueuePushBatchResponse>> PushBatch(const context::Context& ctx, const WorkQueuePushBatchRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueuePopResponse>> Pop(const context::Context& ctx, const WorkQueuePopRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueuePeekResponse>> Peek(const context::Context& ctx, const WorkQueuePeekRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueDeleteResponse>> Delete(const context::Context& ctx, const WorkQueueDeleteRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueLengthResponse>> Len(const context::Context& ctx, const WorkQueueLengthRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueInspectResponse>> Inspect(const context::Context& ctx, const WorkQueueInspectRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueStatResponse>> Stat(const context::Context& ctx, const WorkQueueStatRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTruncateResponse>> Truncate(const context::Context& ctx, const WorkQueueTruncateRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueCleanResponse>> Clean(const context::Context& ctx, const WorkQueueCleanRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTrimResponse>> Trim(const context::Context& ctx, const WorkQueueTrimRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTestingSetAttemptedTimeResponse>> TestingSetAttemptedTime(const context::Context& ctx, const WorkQueueTestingSetAttemptedTimeRequest& in) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTestingSetUpdatedTimeResponse>> TestingSetUpdatedTime(const context::Context& ctx, const WorkQueueTestingSetUpdatedTimeRequest& in) = 0;
};

// A client over `cc`; the connection stays the caller's (shared).
std::unique_ptr<VRELWorkQueueClient> NewVRELWorkQueueClient(std::shared_ptr<vrel::Conn> cc);

}  // namespace internalpb
