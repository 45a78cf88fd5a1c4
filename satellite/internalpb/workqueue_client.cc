/*
 * Implements the work queue client as thin stubs over one shared connection. A stub allocates an
 * empty response, passes it to Invoke with the method's path, the file's encoding and the caller's
 * request, and then returns either the error or the filled response. There is no retry, caching or
 * locking at this level, so the behaviour under concurrent calls is that of the connection. The
 * class stays hidden in this file; callers get it through the factory at the end and see just the
 * abstract interface.
 */
#include "satellite/internalpb/workqueue_client.h"

#include "satellite/internalpb/workqueue_vrel.h"

namespace internalpb {

namespace {

class vrelWorkQueueClient final : public VRELWorkQueueClient {
 public:
  // Takes the pointer by value and moves it, so the client holds its own share of the connection.
  explicit vrelWorkQueueClient(std::shared_ptr<vrel::Conn> cc) : cc_(std::move(cc)) {}
  // Lends the connection without passing on ownership: the pointer is good only while the client
  // or another holder keeps it alive.
  vrel::Conn* VRELConn() const override { return cc_.get(); }
  errs::Result<std::unique_ptr<WorkQueuePushResponse>> Push(const context::Context& ctx, const WorkQueuePushRequest& in) override {
    auto out = std::make_unique<WorkQueuePushResponse>();
    // The path must equal the name in the service description character for character, since it is
    // what selects the method. On an error the response, perhaps partly filled, is freed with out.
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Push", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    // A unique_ptr cannot be copied; returning the local moves it into the Result, and the caller
    // becomes the owner.
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueuePushBatchResponse>> PushBatch(const context::Context& ctx, const WorkQueuePushBatchRequest& in) override {
    auto out = std::make_unique<WorkQueuePushBatchResponse>();
    // The same encoding object serves all the stubs, because it belongs to the schema file and not
    // to a single method.
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/PushBatch", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueuePopResponse>> Pop(const context::Context& ctx, const WorkQueuePopRequest& in) override {
    auto out = std::make_unique<WorkQueuePopResponse>();
    // One call makes one Invoke. A caller that wants to try again after an error has to do so
    // itself.
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Pop", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueuePeekResponse>> Peek(const context::Context& ctx, const WorkQueuePeekRequest& in) override {
    auto out = std::make_unique<WorkQueuePeekResponse>();
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Peek", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueDeleteResponse>> Delete(const context::Context& ctx, const WorkQueueDeleteRequest& in) override {
    auto out = std::make_unique<WorkQueueDeleteResponse>();
    // The context is handed on as it came; no deadline or metadata is added here.
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Delete", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  // The method is named Len while its messages are named Length, so the path ends in "Len".
  // Deriving one name from the other would break the call.
  errs::Result<std::unique_ptr<WorkQueueLengthResponse>> Len(const context::Context& ctx, const WorkQueueLengthRequest& in) override {
    auto out = std::make_unique<WorkQueueLengthResponse>();
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Len", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueInspectResponse>> Inspect(const context::Context& ctx, const WorkQueueInspectRequest& in) override {
    auto out = std::make_unique<WorkQueueInspectResponse>();
    // Only a failed call becomes an error here. Whether a job was found is part of the response
    // itself.
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Inspect", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueStatResponse>> Stat(const context::Context& ctx, const WorkQueueStatRequest& in) override {
    auto out = std::make_unique<WorkQueueStatResponse>();
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Stat", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueTruncateResponse>> Truncate(const context::Context& ctx, const WorkQueueTruncateRequest& in) override {
    auto out = std::make_unique<WorkQueueTruncateResponse>();
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Truncate", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueCleanResponse>> Clean(const context::Context& ctx, const WorkQueueCleanRequest& in) override {
    auto out = std::make_unique<WorkQueueCleanResponse>();
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Clean", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueTrimResponse>> Trim(const context::Context& ctx, const WorkQueueTrimRequest& in) override {
    auto out = std::make_unique<WorkQueueTrimResponse>();
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/Trim", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueTestingSetAttemptedTimeResponse>> TestingSetAttemptedTime(const context::Context& ctx, const WorkQueueTestingSetAttemptedTimeRequest& in) override {
    auto out = std::make_unique<WorkQueueTestingSetAttemptedTimeResponse>();
    // The testing methods go to the same service path as the others, so they need a server that
    // registers them.
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/TestingSetAttemptedTime", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }
  errs::Result<std::unique_ptr<WorkQueueTestingSetUpdatedTimeResponse>> TestingSetUpdatedTime(const context::Context& ctx, const WorkQueueTestingSetUpdatedTimeRequest& in) override {
    auto out = std::make_unique<WorkQueueTestingSetUpdatedTimeResponse>();
    if (errs::Error err = cc_->Invoke(ctx, "/workqueue.WorkQueue/TestingSetUpdatedTime", vrelEncoding_File_workqueue_proto::Get(), in, *out)) {
      return errs::Unexpected(err);
    }
    return out;
  }

 private:
  // Shared ownership keeps the connection alive for as long as this client exists, even if the
  // creator drops its own pointer.
  std::shared_ptr<vrel::Conn> cc_;
};

}  // namespace

std::unique_ptr<VRELWorkQueueClient> NewVRELWorkQueueClient(std::shared_ptr<vrel::Conn> cc) {
  return std::make_unique<vrelWorkQueueClient>(std::move(cc));
}

}  // namespace internalpb
