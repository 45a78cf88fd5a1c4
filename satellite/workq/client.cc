/*
 * Client side of the repair work queue: each method fills a protobuf request, makes one call on
 * the generated client and converts the reply. Calls for one placement and for all placements
 * share a request type and differ by the AllPlacements flag. Push, peek and clean failures pass
 * through WrapRPCErr for context, while length, stat, trim and truncate failures are returned as
 * the call gave them. Close may be repeated, and its first result is remembered.
 */
#include "satellite/workq/client.h"

#include "common/errs2/errs2.h"
#include "satellite/workq/convert.h"

namespace workq {

namespace {

// The order of the tests matters. A cancellation is returned unchanged so callers can still
// recognise it, and once the context has ended its own error replaces whatever the call reported.
// Other failures get the message in front.
errs::Error WrapRPCErr(const context::Context& ctx, std::string_view message, const errs::Error& err) {
  if (!err) return {};
  if (errs2::IsCanceled(err)) return err;
  if (ctx.Done()) return ctx.Err();
  return errs::Wrap(message, err);
}

// T appears only in the return type and cannot be deduced, so callers have to name it, as in
// Fail<int32_t>(err).
template <class T>
errs::Result<T> Fail(errs::Error err) {
  return errs::Unexpected(std::move(err));
}

}  // namespace

// The caller's share of the connection moves into the generated client, through which Close later
// finds it.
std::unique_ptr<Client> WrapConn(std::shared_ptr<vrel::Conn> conn) {
  return std::make_unique<Client>(internalpb::NewVRELWorkQueueClient(std::move(conn)));
}

// Starts from the default dialer and replaces its pool, dial timeout and connector. A dial can
// last up to an hour before this timeout ends it.
rpc::Dialer NewDialer(std::shared_ptr<const tlsopts::Options> tls_options) {
  rpc::Dialer d = rpc::NewDefaultDialer(std::move(tls_options));
  d.Pool = rpcpool::New(rpcpool::Options{100, 5, std::chrono::minutes(2), rpccache::Duration(0), ""});
  d.DialTimeout = std::chrono::hours(1);
  auto hybrid = rpc::NewHybridConnector();
  // Set while the connector is still held by its concrete type, before it is stored in the dialer.
  hybrid->SetSendVRELMuxHeader(true);
  d.Connector = hybrid;
  return d;
}

// Widening from unsigned 16 bits keeps every value non-negative: 65535 stays 65535. Order and
// duplicates are kept, and an empty span gives an empty list.
std::vector<int32_t> PlacementConstraintsToInt32Slice(std::span<const uint16_t> placements) {
  std::vector<int32_t> out;
  out.reserve(placements.size());
  for (uint16_t p : placements) out.push_back(static_cast<int32_t>(p));
  return out;
}

QueueStat QueueStatFromProtobuf(const internalpb::QueueStat& msg) {
  QueueStat s;
  s.Placement = static_cast<uint16_t>(msg.Placement);
  s.Count = msg.Count;
  s.MaxInsertedAt = msg.MaxInsertedAt;
  s.MinInsertedAt = msg.MinInsertedAt;
  s.MaxAttemptedAt = msg.MaxAttemptedAt;
  s.MinAttemptedAt = msg.MinAttemptedAt;
  s.MinSegmentHealth = msg.MinSegmentHealth;
  s.MaxSegmentHealth = msg.MaxSegmentHealth;
  // Buckets are copied in the order received. The first exemplar stream ID that does not parse
  // ends the loop: with a bad third bucket the result holds the first two, and no error is
  // reported.
  for (const auto& b : msg.Histogram) {
    auto id = uuid::FromBytes(std::span<const uint8_t>(b.ExemplarStreamId.data(), b.ExemplarStreamId.size()));
    if (!id) break;
    HistogramItem item;
    item.Count = b.Count;
    item.NumNormalizedHealthy = b.NumNormalizedHealthy;
    item.NumNormalizedRetrievable = b.NumNormalizedRetrievable;
    item.NumOutOfPlacement = b.NumOutOfPlacement;
    item.Exemplar = SegmentIdentifier{*id, b.ExemplarPosition};
    s.Histogram.push_back(item);
  }
  return s;
}

// Concurrent callers wait in call_once until the first close has finished, so close_err_ is set
// before anyone reads it. Every caller gets that same result; without a connection it stays the
// empty error.
errs::Error Client::Close() {
  std::call_once(close_once_, [this] {
    if (vrel::Conn* c = client_->VRELConn()) close_err_ = c->Close();
  });
  return close_err_;
}

// Answers are matched to jobs by position: element i of the result tells whether jobs[i] was newly
// inserted. That is why the reply must have exactly as many entries as the request; two answers
// for three jobs give an error.
errs::Result<std::vector<bool>> Client::PushBatch(const context::Context& ctx, std::span<const RepairJob> jobs) {
  internalpb::WorkQueuePushBatchRequest req;
  req.Jobs.resize(jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) ConvertJobToProtobufInto(jobs[i], req.Jobs[i]);
  auto resp = client_->PushBatch(ctx, req);
  if (!resp) return Fail<std::vector<bool>>(WrapRPCErr(ctx, "could not push repair jobs", resp.error()));
  // A reply that does not answer every job would make the caller miscount: refuse it.
  if ((*resp)->NewlyInserted.size() != jobs.size()) {
    return Fail<std::vector<bool>>(errs::Newf("could not push repair jobs: server answered {} of {} jobs",
                                              (*resp)->NewlyInserted.size(), jobs.size()));
  }
  return std::move((*resp)->NewlyInserted);
}

// Jobs and error can both be set. One unreadable job does not discard the others: of three jobs
// with a bad second, the caller gets two jobs and an error. If the call itself fails, the list is
// empty.
std::pair<std::vector<RepairJob>, errs::Error> Client::Peek(const context::Context& ctx, int64_t limit,
                                                            std::span<const uint16_t> included,
                                                            std::span<const uint16_t> excluded) {
  internalpb::WorkQueuePeekRequest req;
  req.IncludedPlacements = PlacementConstraintsToInt32Slice(included);
  req.ExcludedPlacements = PlacementConstraintsToInt32Slice(excluded);
  req.Limit = static_cast<int32_t>(limit);
  auto resp = client_->Peek(ctx, req);
  if (!resp) return {{}, WrapRPCErr(ctx, "could not peek repair jobs", resp.error())};
  std::vector<RepairJob> jobs;
  jobs.reserve((*resp)->Jobs.size());
  std::string failures;
  errs::Error first;
  for (const auto& j : (*resp)->Jobs) {
    auto job = ConvertJobFromProtobuf(j);
    if (job) {
      jobs.push_back(*job);
      continue;
    }
    // The prefix changes only the text; the conversion error stays reachable as the cause.
    errs::Error e = errs::WithCause("invalid repair job: " + job.error().Text(), job.error());
    if (!first) first = e;
    if (!failures.empty()) failures += '\n';
    failures += e.Text();
  }
  if (!first) return {std::move(jobs), {}};
  // One error whose text joins every failure with a line end; the first stays its cause.
  return {std::move(jobs), failures == first.Text() ? first : errs::WithCause(failures, first)};
}

// The pair holds the repair length first and the retry length second. Both are int64_t, so
// swapping them would still compile.
errs::Result<std::pair<int64_t, int64_t>> Client::Len(const context::Context& ctx, uint16_t placement) {
  internalpb::WorkQueueLengthRequest req;
  req.Placement = placement;
  req.AllPlacements = false;
  auto resp = client_->Len(ctx, req);
  if (!resp) return errs::Unexpected(resp.error());
  return std::pair{(*resp)->RepairLength, (*resp)->RetryLength};
}

errs::Result<std::pair<int64_t, int64_t>> Client::LenAll(const context::Context& ctx) {
  internalpb::WorkQueueLengthRequest req;
  // The flag below selects the whole queue, not this zero: Len with placement 0 sends the same
  // number with the flag off.
  req.Placement = 0;
  req.AllPlacements = true;
  auto resp = client_->Len(ctx, req);
  if (!resp) return errs::Unexpected(resp.error());
  return std::pair{(*resp)->RepairLength, (*resp)->RetryLength};
}

errs::Result<QueueStat> Client::Stat(const context::Context& ctx, uint16_t placement, bool with_histogram) {
  internalpb::WorkQueueStatRequest req;
  req.Placement = placement;
  req.AllPlacements = false;
  req.WithHistogram = with_histogram;
  auto resp = client_->Stat(ctx, req);
  if (!resp) return errs::Unexpected(resp.error());
  // The reply is a list even for one placement, so it must be checked before front() is used.
  // Entries after the first are ignored.
  if ((*resp)->Stats.empty()) return errs::Unexpected(errs::New("stat reply holds no statistics"));
  return QueueStatFromProtobuf((*resp)->Stats.front());
}

// Unlike Stat, an empty reply is a valid result here and gives an empty vector.
errs::Result<std::vector<QueueStat>> Client::StatAll(const context::Context& ctx, bool with_histogram) {
  internalpb::WorkQueueStatRequest req;
  req.AllPlacements = true;
  req.WithHistogram = with_histogram;
  auto resp = client_->Stat(ctx, req);
  if (!resp) return errs::Unexpected(resp.error());
  std::vector<QueueStat> out;
  out.reserve((*resp)->Stats.size());
  for (const auto& s : (*resp)->Stats) out.push_back(QueueStatFromProtobuf(s));
  return out;
}

// The time limit is sent to the server, which reports how many segments it removed; nothing is
// filtered here.
errs::Result<int32_t> Client::Clean(const context::Context& ctx, uint16_t placement, timeutil::Time updated_before) {
  internalpb::WorkQueueCleanRequest req;
  req.Placement = placement;
  req.UpdatedBefore = updated_before;
  req.AllPlacements = false;
  auto resp = client_->Clean(ctx, req);
  if (!resp) return Fail<int32_t>(WrapRPCErr(ctx, "could not clean jobs", resp.error()));
  return (*resp)->RemovedSegments;
}

errs::Result<int32_t> Client::CleanAll(const context::Context& ctx, timeutil::Time updated_before) {
  internalpb::WorkQueueCleanRequest req;
  req.Placement = 0;
  req.UpdatedBefore = updated_before;
  req.AllPlacements = true;
  auto resp = client_->Clean(ctx, req);
  // The wording differs from Clean's, so the text shows which of the two calls failed.
  if (!resp) return Fail<int32_t>(WrapRPCErr(ctx, "could not clean all jobs", resp.error()));
  return (*resp)->RemovedSegments;
}

// The threshold goes into the request unchanged, and the result is the server's count of removed
// segments.
errs::Result<int32_t> Client::Trim(const context::Context& ctx, uint16_t placement, double health_greater_than) {
  internalpb::WorkQueueTrimRequest req;
  req.Placement = placement;
  req.HealthGreaterThan = health_greater_than;
  req.AllPlacements = false;
  auto resp = client_->Trim(ctx, req);
  if (!resp) return errs::Unexpected(resp.error());
  return (*resp)->RemovedSegments;
}

errs::Result<int32_t> Client::TrimAll(const context::Context& ctx, double health_greater_than) {
  internalpb::WorkQueueTrimRequest req;
  req.Placement = 0;
  req.HealthGreaterThan = health_greater_than;
  // This flag is what widens the trim from one placement to all of them.
  req.AllPlacements = true;
  auto resp = client_->Trim(ctx, req);
  if (!resp) return errs::Unexpected(resp.error());
  return (*resp)->RemovedSegments;
}

// An empty error means success; the reply's content is not read, so no count is returned.
errs::Error Client::Truncate(const context::Context& ctx, uint16_t placement) {
  internalpb::WorkQueueTruncateRequest req;
  req.Placement = placement;
  req.AllPlacements = false;
  auto resp = client_->Truncate(ctx, req);
  if (!resp) return resp.error();
  return {};
}

}  // namespace workq
