/*
 * Checks a table's logSlots against its bounds and runs the close sequence.
 */
#include "hashstore/table.h"

#include "hashstore/record.h"

namespace hashstore::internal {

errs::Error CheckLogSlots(uint64_t logSlots) {
  if (logSlots > kMaxLogSlots) return kError.Newf("logSlots too large: logSlots={}", logSlots);
  if (logSlots < kMinLogSlots) return kError.Newf("logSlots too small: logSlots={}", logSlots);
  return {};
}

errs::Error CloseTable(CloseState& st, const errs::Error& closedErr, RWMutex& opMu, std::shared_ptr<File>& fh) {
  std::lock_guard clo(st.cloMu);
  // cloMu is held throughout, so a concurrent second closer waits here and then gets the finished
  // result of the first.
  if (!st.closed.Set(closedErr)) return st.cloErr;
  (void)opMu.Lock(context::Background(), nullptr, false);  // cannot fail: no end, no signal
  if (fh) {
    errs::Error sync_err = fh->Sync();
    errs::Error close_err = fh->Close();
    // Close runs even when Sync failed, and both errors are kept.
    st.cloErr = errs::Combine({sync_err, close_err});
  }
  opMu.Unlock();
  return st.cloErr;
}

}  // namespace hashstore::internal
