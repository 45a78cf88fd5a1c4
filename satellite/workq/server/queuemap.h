// The job queue server's placement queues: one Queue per placement number, made on first use by
// a factory that the server assembly supplies.
//
// Thread safety: `lock_` guards `queues_` and `closed_` and is held only inside these methods.
// Every call looks its queue up, from every serving thread at once, so lookups of existing queues
// share it; making a queue and StopAll hold it alone. The factory runs under it, so two requests
// for a new placement never make two queues. The map lock is always taken before any queue lock
// (StopAll destroys queues under it), never after.
//
// The snapshots are copies of the map, not of the queues: callers use the live queues under each
// queue's own lock. Queues are shared, so a snapshot keeps its queues alive; once StopAll has run
// they are stopped and refuse further work.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/mutex/mutex.h"
#include "satellite/workq/workqueue/multi.h"
#include "satellite/workq/workqueue/queue.h"

namespace server {

class QueueMap {
 public:
  using Factory = std::function<errs::Result<std::shared_ptr<workqueue::Queue>>(uint16_t placement)>;

  QueueMap(logger::Logger log, Factory queueFactory) : log_(std::move(log)), queueFactory_(std::move(queueFactory)) {}
  ~QueueMap() { StopAll(); }
  QueueMap(const QueueMap&) = delete;
  QueueMap& operator=(const QueueMap&) = delete;

  // The placement's queue, made on first use. Fails with "queue map is closed" after StopAll, or
  // with the factory's error unchanged (nothing is stored; the next call tries again).
  errs::Result<std::shared_ptr<workqueue::Queue>> GetQueue(uint16_t placement) EXCLUDES(lock_);
  // A snapshot of all queues; empty once closed.
  workqueue::QueueSet GetAllQueues() EXCLUDES(lock_);
  // The queues named in `included` (all when empty) less those in `excluded`; names without a
  // queue are ignored and make none. Empty once closed.
  workqueue::QueueSet ChooseQueues(std::span<const uint16_t> included, std::span<const uint16_t> excluded)
      EXCLUDES(lock_);
  // Closes the map and destroys every queue. Idempotent.
  void StopAll() EXCLUDES(lock_);

 private:
  logger::Logger log_;
  mutex::SharedMutex lock_;
  workqueue::QueueSet queues_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
  Factory queueFactory_;
};

std::unique_ptr<QueueMap> NewQueueMap(logger::Logger log, QueueMap::Factory queueFactory);

}  // namespace server
