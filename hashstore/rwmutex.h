// The queued read-write lock of the tables.
//
// Many readers share the lock or one writer holds it alone, like an ordinary read-write lock,
// but waiters queue explicitly so that they are granted in arrival order (or newest first), the
// number of readers can be capped, and a wait gives up when the caller's context ends or the
// table's closed signal is set. The zero value is an unlocked lock, oldest first, no reader cap.
//
// Every field is guarded by mu_; waiting happens without it. A grant is handed to a waiter by
// setting its token under mu_, so a waiter that wakes by its token already owns the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "vrel/vrelsignal/signal.h"

namespace hashstore {

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // No error once the lock is held; the context's error or the closed signal's error (its
  // stored error, or "hashstore: signal closed") when the wait was given up.
  errs::Error Lock(const context::Context& ctx, vrelsignal::Signal* closed, bool read);
  void Unlock(bool read);
  void RUnlock() { Unlock(true); }
  void Unlock() { Unlock(false); }

  // Knobs the tables leave at their defaults.
  void SetActiveReadLimit(int n);
  void SetSyncLifo(bool lifo);

  // For tests: the counts and the queue length.
  struct State {
    int active_reads;
    int pending_writes;
    bool write_held;
    int queued;
  };
  State Snapshot();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool token = false;
    bool read = false;
    bool queued = false;
    Waiter* newer = nullptr;
    Waiter* older = nullptr;
  };

  void PushNewestLocked(Waiter* w);
  void UnlinkLocked(Waiter* w);
  void ProcessLocked();

  std::mutex mu_;
  Waiter* oldest_ = nullptr;
  Waiter* newest_ = nullptr;
  int queued_ = 0;
  int active_reads_ = 0;
  int active_read_limit_ = 0;
  int pending_writes_ = 0;
  bool write_held_ = false;
  bool sync_lifo_ = false;
  Waiter* free_ = nullptr;                      // spare waiters linked through older
  std::vector<std::unique_ptr<Waiter>> owned_;  // every waiter ever made
  uint64_t rng_ = 0x9e3779b97f4a7c15ull;       // picks among cases ready at once
};

// The error a set closed signal ends waits and operations with.
errs::Error ClosedSignalErr(const vrelsignal::Signal& closed);

}  // namespace hashstore
