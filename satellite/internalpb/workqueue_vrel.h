// The job queue service "workqueue.WorkQueue" on the RPC layer: the server interface, the
// message encoding and the service description the method router registers.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "satellite/internalpb/workqueue.pb.h"
#include "vrel/vrel.h"

namespace internalpb {

// A job queue server: one operation per method, in the service's method order. Calls arrive
// concurrently; implementations are safe for that.
class VRELWorkQueueServer {
 public:
  virtual ~VRELWorkQueueServer() = default;
  virtual errs::Result<std::unique_ptr<WorkQueuePushResponse>> Push(const context::Context& ctx, const WorkQueuePushRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueuePushBatchResponse>> PushBatch(const context::Context& ctx, const WorkQueuePushBatchRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueuePopResponse>> Pop(const context::Context& ctx, const WorkQueuePopRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueuePeekResponse>> Peek(const context::Context& ctx, const WorkQueuePeekRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueDeleteResponse>> Delete(const context::Context& ctx, const WorkQueueDeleteRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueLengthResponse>> Len(const context::Context& ctx, const WorkQueueLengthRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueInspectResponse>> Inspect(const context::Context& ctx, const WorkQueueInspectRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueStatResponse>> Stat(const context::Context& ctx, const WorkQueueStatRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTruncateResponse>> Truncate(const context::Context& ctx, const WorkQueueTruncateRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueCleanResponse>> Clean(const context::Context& ctx, const WorkQueueCleanRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTrimResponse>> Trim(const context::Context& ctx, const WorkQueueTrimRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTestingSetAttemptedTimeResponse>> TestingSetAttemptedTime(
      const context::Context& ctx, const WorkQueueTestingSetAttemptedTimeRequest& req) = 0;
  virtual errs::Result<std::unique_ptr<WorkQueueTestingSetUpdatedTimeResponse>> TestingSetUpdatedTime(
      const context::Context& ctx, const WorkQueueTestingSetUpdatedTimeRequest& req) = 0;
};

// The message encoding of every message of "workqueue.proto". Stateless.
class vrelEncoding_File_workqueue_proto final : public vrel::Encoding {
 public:
  errs::Result<std::vector<uint8_t>> Marshal(const vrel::Message& msg) const override;
  errs::Error Unmarshal(std::span<const uint8_t> data, vrel::Message& msg) const override;
  bool HasMarshalAppend() const override { return true; }
  errs::Error MarshalAppend(std::vector<uint8_t>& buf, const vrel::Message& msg) const override;
  // The protobuf JSON mapping (lower-camel-case names, zero fields left out, no indentation).
  // Not used by the RPC path.
  errs::Result<std::string> JSONMarshal(const vrel::Message& msg) const;
  errs::Error JSONUnmarshal(std::string_view data, vrel::Message& msg) const;
  // The one shared instance.
  static const vrelEncoding_File_workqueue_proto& Get();
};

// The service description: 13 methods, rpc names "/workqueue.WorkQueue/<Method>". The server
// value handed to the router must be a std::shared_ptr<VRELWorkQueueServer>.
class VRELWorkQueueDescription final : public vrel::Description {
 public:
  int NumMethods() const override { return 13; }
  vrel::MethodEntry Method(int index) const override;
};

// Registers `impl` with a method router: the router's Register(server value, description),
// whose error is returned unchanged.
template <class Router>
errs::Error VRELRegisterWorkQueue(Router& router, std::shared_ptr<VRELWorkQueueServer> impl) {
  return router.Register(std::any(std::move(impl)), VRELWorkQueueDescription{});
}

}  // namespace internalpb
