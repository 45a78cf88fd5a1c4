// Span collectors: a queue of finished Jaeger spans, batched by encoded size and flushed to an
// agent over UDP (compact protocol, "emitBatch") or to a collector over HTTP (binary `Batch`).
//
// Collect never blocks; Run is the one task that measures and batches spans, and the mutex
// guards the batch between Run and Send callers. Export failures are counted and logged at debug
// level only.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/metrics/metrics.h"
#include "platform/timeutil/timeutil.h"
#include "platform/udp/udp.h"
#include "traceship/jaeger/tags.h"
#include "traceship/jaeger/thrift.h"

namespace jaeger {

// Where spans go; ClosableTraceCollector of the exporter.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(JSpan span) = 0;
  virtual errs::Error Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual errs::Error Send(const context::Context& ctx, const JBatch& batch) = 0;
  virtual void Close() = 0;
};

class UDPTransport : public Transport {
 public:
  UDPTransport(logger::Logger log, std::unique_ptr<udp::Socket> sock, size_t max_packet)
      : log_(std::move(log)), sock_(std::move(sock)), max_packet_(max_packet), writer_(Protocol::Compact) {}
  errs::Error Send(const context::Context& ctx, const JBatch& batch) override;
  void Close() override;

 private:
  logger::Logger log_;
  std::unique_ptr<udp::Socket> sock_;
  size_t max_packet_;
  Writer writer_;
  int32_t seqid_ = 0;
};

class HTTPTransport : public Transport {
 public:
  HTTPTransport(logger::Logger log, std::string url) : log_(std::move(log)), url_(std::move(url)), writer_(Protocol::Binary) {}
  errs::Error Send(const context::Context& ctx, const JBatch& batch) override;
  void Close() override {}

 private:
  logger::Logger log_;
  std::string url_;
  Writer writer_;
};

errs::Result<std::unique_ptr<UDPTransport>> OpenUDPTransport(const context::Context& ctx, const logger::Logger& log,
                                                             const std::string& addr, size_t max_packet);
std::unique_ptr<HTTPTransport> OpenHTTPTransport(const context::Context& ctx, const logger::Logger& log,
                                                 const std::string& addr);

class ThriftCollector : public Collector {
 public:
  enum class TransportType { UDP = 1, HTTP = 2 };

  void Run(const context::Context& ctx);
  void Collect(JSpan span) override;
  errs::Error Send(const context::Context& ctx, Transport& transport);
  errs::Error Close() override { return {}; }
  size_t Len() const;

  TransportType Type() const { return type_; }
  size_t MaxPacketSize() const { return max_packet_size_; }
  size_t MaxSpanBytes() const { return max_span_bytes_; }
  timeutil::Duration FlushInterval() const { return flush_interval_; }
  size_t QueueSize() const { return queue_size_; }
  const JProcess& Process() const { return process_; }

  // Measures and batches one span (the Run task's step, exposed for tests).
  errs::Error Handle(const context::Context& ctx, Transport& transport, const JSpan& span);

 private:
  friend errs::Result<std::unique_ptr<ThriftCollector>> NewThriftCollector(logger::Logger, std::string, std::string,
                                                                           const std::vector<Tag>&, int, int,
                                                                           timeutil::Duration);
  ThriftCollector(logger::Logger log, std::string addr, TransportType type)
      : log_(std::move(log)), addr_(std::move(addr)), type_(type),
        measure_(type == TransportType::HTTP ? Protocol::Binary : Protocol::Compact) {}
  errs::Error SendLocked(const context::Context& ctx, Transport& transport);
  bool Pop(JSpan* out);
  void HandleLogged(const context::Context& ctx, Transport& transport, const JSpan& span);

  logger::Logger log_;
  std::string addr_;
  TransportType type_;
  JProcess process_;
  size_t max_packet_size_ = 0;
  size_t max_span_bytes_ = 0;
  size_t queue_size_ = 0;
  timeutil::Duration flush_interval_{};

  Writer measure_;  // used by the Run task only

  mutable std::mutex qmu_;  // guards queue_
  std::condition_variable qcv_;
  std::deque<JSpan> queue_;

  std::mutex mu_;  // guards batch_, batch_size_, seq_
  std::vector<JSpan> batch_;
  size_t batch_size_ = 0;
  int64_t seq_ = 0;
};

// Transport by address: an http or https URL posts to a collector, anything else is a UDP
// agent's host and port. 0 picks the default packet size, queue size and flush interval.
errs::Result<std::unique_ptr<ThriftCollector>> NewThriftCollector(logger::Logger log, std::string agent_addr,
                                                                  std::string service_name,
                                                                  const std::vector<Tag>& process_tags,
                                                                  int packet_size, int queue_size,
                                                                  timeutil::Duration flush_interval);

// How long the final drain and flush of a stopping collector may take.
inline constexpr timeutil::Duration kFinalFlushLimit = std::chrono::seconds(5);

metrics::Scope& Mon();

}  // namespace jaeger
