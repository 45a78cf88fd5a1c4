/*
 * Hands out one shared queue per placement, made by the factory on first use, behind a
 * reader-writer lock. Lookups return copies of the shared pointers, so callers use the queues
 * after the lock is released. StopAll closes the map for good: later GetQueue calls fail and the
 * set queries come back empty.
 */
#include "satellite/workq/server/queuemap.h"

namespace server {

std::unique_ptr<QueueMap> NewQueueMap(logger::Logger log, QueueMap::Factory queueFactory) {
  return std::make_unique<QueueMap>(std::move(log), std::move(queueFactory));
}

errs::Result<std::shared_ptr<workqueue::Queue>> QueueMap::GetQueue(uint16_t placement) {
  {
    mutex::ReaderLock g(lock_);
    if (closed_) return errs::Unexpected(errs::New("queue map is closed"));
    if (auto it = queues_.find(placement); it != queues_.end()) return it->second;
  }
  mutex::WriterLock g(lock_);
  if (closed_) return errs::Unexpected(errs::New("queue map is closed"));
  // Looked up again because another thread may have added the queue between the two locks;
  // otherwise the factory could run twice for one placement.
  if (auto it = queues_.find(placement); it != queues_.end()) return it->second;
  auto q = queueFactory_(placement);
  if (!q) return q;
  if (!*q) return errs::Unexpected(errs::New("queue factory returned no queue"));
  queues_.emplace(placement, *q);
  return q;
}

workqueue::QueueSet QueueMap::GetAllQueues() {
  mutex::ReaderLock g(lock_);
  if (closed_) return {};
  return queues_;
}

workqueue::QueueSet QueueMap::ChooseQueues(std::span<const uint16_t> included, std::span<const uint16_t> excluded) {
  mutex::ReaderLock g(lock_);
  if (closed_) return {};
  workqueue::QueueSet out;
  if (included.empty()) {
    out = queues_;
  } else {
    for (uint16_t p : included) {
      if (auto it = queues_.find(p); it != queues_.end()) out.insert(*it);
    }
  }
  // Exclusion wins: included {1, 2} with excluded {2} leaves queue 1.
  for (uint16_t p : excluded) out.erase(p);
  return out;
}

void QueueMap::StopAll() {
  mutex::WriterLock g(lock_);
  if (closed_) return;
  closed_ = true;
  for (auto& [p, q] : queues_) q->Destroy();
  queues_.clear();
}

}  // namespace server
