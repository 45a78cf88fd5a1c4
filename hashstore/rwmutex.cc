/*
 * Grants a reader-writer lock whose waiters can give up when their context ends or a signal is
 * set. Lock takes a free lock at once; otherwise it queues a waiter, and ProcessLocked, run after
 * each queueing and release, hands out tokens oldest first or newest first. The granter updates
 * the hold counts itself, so a waiter with a token already owns the lock. Methods ending in Locked
 * need mu_ held.
 */
#include "hashstore/rwmutex.h"

#include "hashstore/record.h"

namespace hashstore {

errs::Error ClosedSignalErr(const vrelsignal::Signal& closed) {
  static const errs::Error kSignalClosed = kError.New("signal closed");
  if (auto err = closed.Err()) return err;
  return kSignalClosed;
}

errs::Error RWMutex::Lock(const context::Context& ctx, vrelsignal::Signal* closed, bool read) {
  if (ctx.Done()) return ctx.Err();
  if (closed != nullptr && closed->IsSet()) return ClosedSignalErr(*closed);

  std::unique_lock lock(mu_);
  // A free lock has no queue, since each release hands it on before mu_ is dropped, so taking it
  // here overtakes nobody.
  if (active_reads_ == 0 && !write_held_) {
    if (read) {
      active_reads_ = 1;
    } else {
      write_held_ = true;
    }
    return {};
  }

  Waiter* w = free_;
  if (w != nullptr) {
    free_ = w->older;
    w->older = nullptr;
  } else {
    owned_.push_back(std::make_unique<Waiter>());
    w = owned_.back().get();
  }
  w->read = read;
  w->token = false;
  if (!read) pending_writes_++;
  PushNewestLocked(w);
  ProcessLocked();
  lock.unlock();

  // The callbacks take mu_, so they are registered and stopped without it.
  auto wake = [this, w] {
    std::lock_guard l(mu_);
    w->cv.notify_all();
  };
  context::Registration ctx_reg = ctx.OnDone(wake);
  vrelsignal::SetRegistration sig_reg;
  if (closed != nullptr) sig_reg = closed->OnSet(wake);

  lock.lock();
  auto sig_ready = [&] { return closed != nullptr && closed->IsSet(); };
  w->cv.wait(lock, [&] { return w->token || ctx.Done() || sig_ready(); });
  lock.unlock();
  ctx_reg.Stop();
  sig_reg.Stop();
  lock.lock();

  // Like a select over the three cases: one of those ready is taken at random.
  enum Case { kToken, kCtx, kSig };
  Case ready[3];
  int n = 0;
  if (w->token) ready[n++] = kToken;
  if (ctx.Done()) ready[n++] = kCtx;
  if (sig_ready()) ready[n++] = kSig;
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  // With the token and the context both ready, n is 2 and an even rng_ picks the token.
  Case chosen = ready[n == 1 ? 0 : rng_ % static_cast<uint64_t>(n)];
  errs::Error result;
  if (chosen == kCtx) {
    result = ctx.Err();
  } else if (chosen == kSig) {
    result = ClosedSignalErr(*closed);
  }

  // ProcessLocked has already unlinked a granted waiter; only one that gave up without a token is
  // still queued.
  if (w->queued) UnlinkLocked(w);
  // A writer counts as pending from its queueing until here, even after its grant.
  if (!read) pending_writes_--;
  if (result && w->token) {
    // The grant raced with the give-up: pass the hold on.
    w->token = false;
    if (read) {
      active_reads_--;
    } else {
      write_held_ = false;
    }
    ProcessLocked();
  }
  w->token = false;
  w->older = free_;
  free_ = w;
  return result;
}

void RWMutex::Unlock(bool read) {
  std::lock_guard lock(mu_);
  if (read) {
    active_reads_--;
  } else {
    write_held_ = false;
  }
  ProcessLocked();
}

void RWMutex::SetActiveReadLimit(int n) {
  std::lock_guard lock(mu_);
  active_read_limit_ = n;
}

void RWMutex::SetSyncLifo(bool lifo) {
  std::lock_guard lock(mu_);
  sync_lifo_ = lifo;
}

RWMutex::State RWMutex::Snapshot() {
  std::lock_guard lock(mu_);
  return State{active_reads_, pending_writes_, write_held_, queued_};
}

void RWMutex::PushNewestLocked(Waiter* w) {
  w->newer = nullptr;
  w->older = newest_;
  if (newest_ != nullptr) {
    newest_->newer = w;
  } else {
    oldest_ = w;
  }
  newest_ = w;
  w->queued = true;
  queued_++;
}

void RWMutex::UnlinkLocked(Waiter* w) {
  if (w->newer != nullptr) {
    w->newer->older = w->older;
  } else {
    newest_ = w->older;
  }
  if (w->older != nullptr) {
    w->older->newer = w->newer;
  } else {
    oldest_ = w->newer;
  }
  w->newer = w->older = nullptr;
  w->queued = false;
  queued_--;
}

void RWMutex::ProcessLocked() {
  // Taken before any grant, so that newest-first mode can admit a run of readers to a lock that
  // was free; if readers already held it, a pending writer stops more from joining.
  bool free_on_entry = active_reads_ == 0 && !write_held_;
  while (oldest_ != nullptr && !write_held_) {
    Waiter* w = sync_lifo_ ? newest_ : oldest_;
    if (active_read_limit_ > 0 && active_reads_ >= active_read_limit_) break;
    // In oldest-first order, a writer at the head also holds back the readers queued behind it.
    if (!w->read && active_reads_ > 0) break;
    if (sync_lifo_ && !free_on_entry && w->read && pending_writes_ > 0 && active_reads_ > 0) break;
    w->token = true;
    if (w->read) {
      active_reads_++;
    } else {
      write_held_ = true;
    }
    UnlinkLocked(w);
    w->cv.notify_all();
  }
}

}  // namespace hashstore
