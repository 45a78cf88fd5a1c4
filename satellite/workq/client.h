// Client: the typed job queue client of workqtool. Builds the protocol requests from queue-level
// values, converts the replies back into queue types, wraps some errors with a context message
// and closes its connection exactly once. No lock of its own; Close is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/peertls/tlsopts/tlsopts.h"
#include "common/rpc/dial.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"
#include "satellite/internalpb/workqueue_client.h"
#include "satellite/workq/job.h"

namespace workq {

class Client {
 public:
  explicit Client(std::unique_ptr<internalpb::VRELWorkQueueClient> client) : client_(std::move(client)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // A destructor has no one to report to; a caller that cares calls Close first.
  ~Client() { (void)Close(); }

  // The first call closes the connection; every call returns that close's result.
  errs::Error Close();

  // One newly-inserted flag per job, in request order.
  errs::Result<std::vector<bool>> PushBatch(const context::Context& ctx, std::span<const RepairJob> jobs);
  // The jobs that converted, and an error joining the conversion failures (or the call's error,
  // with no jobs).
  std::pair<std::vector<RepairJob>, errs::Error> Peek(const context::Context& ctx, int64_t limit,
                                                      std::span<const uint16_t> included,
                                                      std::span<const uint16_t> excluded);
  // (repair length, retry length).
  errs::Result<std::pair<int64_t, int64_t>> Len(const context::Context& ctx, uint16_t placement);
  errs::Result<std::pair<int64_t, int64_t>> LenAll(const context::Context& ctx);
  // The statistic of the placement's repair heap.
  errs::Result<QueueStat> Stat(const context::Context& ctx, uint16_t placement, bool with_histogram);
  errs::Result<std::vector<QueueStat>> StatAll(const context::Context& ctx, bool with_histogram);
  errs::Result<int32_t> Clean(const context::Context& ctx, uint16_t placement, timeutil::Time updated_before);
  errs::Result<int32_t> CleanAll(const context::Context& ctx, timeutil::Time updated_before);
  errs::Result<int32_t> Trim(const context::Context& ctx, uint16_t placement, double health_greater_than);
  errs::Result<int32_t> TrimAll(const context::Context& ctx, double health_greater_than);
  errs::Error Truncate(const context::Context& ctx, uint16_t placement);

 private:
  std::unique_ptr<internalpb::VRELWorkQueueClient> client_;
  std::once_flag close_once_;
  errs::Error close_err_;  // written once under close_once_
};

// A client over a dialled (or lazily dialling) connection; nothing is sent.
std::unique_ptr<Client> WrapConn(std::shared_ptr<vrel::Conn> conn);

// The tool's dialer: the default dialer with a pool of 100 connections (5 per key, 2 minutes
// idle expiry), a one-hour dial timeout and the connection header on every TCP dial.
rpc::Dialer NewDialer(std::shared_ptr<const tlsopts::Options> tls_options);

// The statistic of a protocol message; a histogram bucket whose exemplar is not a 16-byte
// stream ID ends the histogram there.
QueueStat QueueStatFromProtobuf(const internalpb::QueueStat& msg);

// The placements as the protocol carries them: zero-extended, order kept.
std::vector<int32_t> PlacementConstraintsToInt32Slice(std::span<const uint16_t> placements);

}  // namespace workq
