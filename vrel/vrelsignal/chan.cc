/*
 * Counts tokens instead of storing values, with one mutex over all state and one condition
 * variable for senders and receivers alike. Because both kinds sleep on cv_, notify_one could wake
 * a thread that still cannot proceed, hence notify_all. Operations other than Closed mark the
 * channel as made, so a later Make is ignored.
 */
#include "vrel/vrelsignal/chan.h"

namespace vrelsignal {

void Chan::Make(size_t capacity) {
  std::lock_guard lock(mu_);
  if (made_) return;
  made_ = true;
  cap_ = capacity;
}

// A rendezvous has room only for a receiver that is waiting and has no token yet.
bool Chan::RoomLocked() const {
  if (cap_ == 0) return receivers_ > tokens_;
  return tokens_ < cap_;
}

void Chan::Send() {
  std::unique_lock lock(mu_);
  made_ = true;
  cv_.wait(lock, [&] { return RoomLocked() || closed_; });
  if (closed_) return;
  ++tokens_;
  cv_.notify_all();
}

bool Chan::TrySend() {
  std::lock_guard lock(mu_);
  made_ = true;
  if (closed_ || !RoomLocked()) return false;
  ++tokens_;
  cv_.notify_all();
  return true;
}

bool Chan::Recv() {
  std::unique_lock lock(mu_);
  made_ = true;
  // Counted before waiting, because with no slots a sender gets room only once receivers_ exceeds
  // tokens_.
  ++receivers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return tokens_ > 0 || closed_; });
  --receivers_;
  // Tokens are checked before closed_, so ones left at Close are still handed out.
  if (tokens_ > 0) {
    --tokens_;
    cv_.notify_all();
    return true;
  }
  return false;
}

bool Chan::TryRecv() {
  std::lock_guard lock(mu_);
  made_ = true;
  if (tokens_ == 0) return false;
  --tokens_;
  cv_.notify_all();
  return true;
}

bool Chan::Full() {
  std::lock_guard lock(mu_);
  made_ = true;
  return !RoomLocked();
}

void Chan::Close() {
  std::lock_guard lock(mu_);
  made_ = true;
  closed_ = true;
  cv_.notify_all();
}

bool Chan::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace vrelsignal
