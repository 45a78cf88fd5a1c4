// Destinations that wrap others: BatchQueue collects events and passes them on in batches by count
// and by a jittered flush interval; Parallel fans event lists out to several instances of a
// destination, each with its own worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "occurlog/occurlog.h"
#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "platform/timeutil/timeutil.h"

namespace destination {

metrics::Scope& Mon();

// Never waits in Submit: events that find the queue full (or closed, once Run has returned) are
// dropped and counted as "dropped_events". Run must be called once.
class BatchQueue : public occurlog::Destination {
 public:
  BatchQueue(std::shared_ptr<occurlog::Destination> target, int queue_size, int batch_size,
             timeutil::Duration flush_interval);
  void Run(const context::Context& ctx) override;
  void Submit(const occurlog::EventList& events) override;

 private:
  void Flush();

  const int batch_threshold_;
  const timeutil::Duration flush_interval_;
  const size_t queue_size_;
  std::shared_ptr<occurlog::Destination> target_;

  std::mutex qmu_;  // guards queue_, waiting_, closed_
  std::condition_variable qcv_;
  std::deque<std::shared_ptr<const occurlog::Event>> queue_;
  size_t waiting_ = 0;  // loop tasks blocked on the queue: a hand-over slot each
  bool closed_ = false;

  std::mutex mu_;  // guards events_
  occurlog::EventList events_;
};

using TargetMaker = std::function<errs::Result<std::shared_ptr<occurlog::Destination>>()>;

// Submit waits for room in the queue of `workers` lists, or until the destination has been torn
// down, when the list is dropped and counted.
class Parallel : public occurlog::Destination {
 public:
  Parallel(TargetMaker target, int workers);
  void Run(const context::Context& ctx) override;
  void Submit(const occurlog::EventList& events) override;

 private:
  TargetMaker target_;
  const int workers_;
  std::mutex mu_;  // guards queue_ and torn_down_
  std::condition_variable cv_;
  std::deque<occurlog::EventList> queue_;
  bool torn_down_ = false;
};

}  // namespace destination
