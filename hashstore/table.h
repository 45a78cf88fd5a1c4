// Plumbing the two table kinds share: the logSlots bounds and the close sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "hashstore/file.h"
#include "hashstore/rwmutex.h"
#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"
#include "vrel/vrelsignal/signal.h"

namespace hashstore {

inline constexpr uint64_t kMinLogSlots = 14;
inline constexpr uint64_t kMaxLogSlots = 56;

namespace internal {

// "logSlots too large" above 56, "logSlots too small" below 14.
errs::Error CheckLogSlots(uint64_t logSlots);

// The parts of a table that closing touches.
struct CloseState {
  std::mutex cloMu;      // serialises closes
  errs::Error cloErr;    // the first close's result; guarded by cloMu
  vrelsignal::Signal closed;
};

// Sets the closed signal with closedErr (a later call returns the first result), waits for the
// holders of opMu, then syncs and closes fh when the table still holds it.
errs::Error CloseTable(CloseState& st, const errs::Error& closedErr, RWMutex& opMu, std::shared_ptr<File>& fh);

// Runs f as a function task of the package's metrics scope and returns its result.
inline const errs::Error& ErrOf(const errs::Error& e) { return e; }
template <class T>
errs::Error ErrOf(const errs::Result<T>& r) {
  return r ? errs::Error() : r.error();
}
template <class F>
auto Measured(std::string_view name, F&& f) {
  auto task = metrics::Default().ScopeNamed("hashstore").GetFunc(name).Start();
  auto result = f();
  task.Done(ErrOf(result));
  return result;
}

}  // namespace internal
}  // namespace hashstore
