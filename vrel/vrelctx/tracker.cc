#include "vrel/vrelctx/tracker.h"

#include "platform/threads/threads.h"

namespace vrelctx {

const int kTransportKey = 0;

vrel::Transport* TransportFromContext(const context::Context& ctx) {
  auto* tr = ctx.ValueAs<vrel::Transport*>(&kTransportKey);
  return tr ? *tr : nullptr;
}

Tracker::Tracker(const context::Context& parent) {
  auto [ctx, cancel] = context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

Tracker::~Tracker() {
  Cancel();
  Wait();
}

void Tracker::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::list<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

errs::Error Tracker::Run(std::function<void(const context::Context&)> fn) {
  std::unique_lock lock(mu_);
  JoinFinished(lock);
  running_.emplace_back();
  auto it = std::prev(running_.end());
  // The thread may run before the list entry holds it; it moves itself to finished_ under mu_,
  // which it only gets once the entry is filled below.
  auto t = threads::Start([this, it, fn = std::move(fn)] {
    fn(ctx_);
    std::lock_guard lock(mu_);
    finished_.splice(finished_.end(), running_, it);
    cv_.notify_all();
  });
  if (!t) {
    running_.erase(it);
    return t.error();
  }
  *it = std::move(*t);
  return {};
}

void Tracker::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_.empty(); });
  JoinFinished(lock);
}

}  // namespace vrelctx
