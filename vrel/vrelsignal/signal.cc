/*
 * Publishes an error once through an atomic status, with a mutex and condition variable for
 * sleepers and callbacks. Set stores the error, then the status, then drains the callback list;
 * Unregister either removes a queued callback or waits for the running one to end.
 */
#include "vrel/vrelsignal/signal.h"

namespace vrelsignal {

SetRegistration& SetRegistration::operator=(SetRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    // Emptying other keeps its destructor from unregistering the callback this object now holds.
    sig_ = std::exchange(other.sig_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SetRegistration::Stop() {
  if (sig_ != nullptr) {
    sig_->Unregister(id_);
    sig_ = nullptr;
    id_ = 0;
  }
}

bool Signal::Set(errs::Error err) {
  if (IsSet()) return false;
  std::unique_lock lock(mu_);
  if (IsSet()) return false;
  err_ = std::move(err);
  // seq_cst: stream teardown reads it against other seq_cst flags (Dekker-style).
  status_.store(kSet, std::memory_order_seq_cst);
  cv_.notify_all();
  // Run the callbacks one at a time outside the lock; Unregister waits for a running one.
  while (!callbacks_.empty()) {
    auto [id, fn] = std::move(callbacks_.front());
    callbacks_.pop_front();
    // Recorded before unlocking: the callback has left the list, so Unregister can recognise it
    // only by this id.
    running_id_ = id;
    lock.unlock();
    fn();
    lock.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
  return true;
}

std::pair<errs::Error, bool> Signal::Get() const {
  if (!IsSet()) return {errs::Error(), false};
  // Read without the lock: the acquire load that saw kSet also makes err_ visible, and no later
  // Set changes it.
  return {err_, true};
}

errs::Error Signal::Err() const { return Get().first; }

void Signal::Wait() const {
  if (IsSet()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return IsSet(); });
}

SetRegistration Signal::OnSet(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Checked under mu_, where Set publishes kSet, so fn is either queued before the drain or run
    // below.
    if (!IsSet()) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return SetRegistration(this, id);
    }
  }
  fn();
  return SetRegistration();
}

void Signal::Unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  cv_.wait(lock, [&] { return running_id_ != id; });
}

const std::shared_ptr<const Signal>& AlreadySet() {
  static const std::shared_ptr<const Signal> sig = [] {
    auto s = std::make_shared<Signal>();
    s->Set(errs::Error());
    return s;
  }();
  return sig;
}

}  // namespace vrelsignal
