#include "common/errs2/errs2.h"

#include "common/rpc/rpcstatus/rpcstatus.h"
#include "platform/context/context.h"

namespace errs2 {
namespace {

// Far beyond any real chain; it only stops a pathological one from costing unbounded time.
constexpr int kMaxVisits = 1000;

bool Walk(const errs::Error& err, int& budget) {
  errs::Error cur = err;
  while (cur) {
    if (--budget < 0) return false;
    if (cur.SameAs(context::Canceled()) || rpcstatus::Code(cur) == rpcstatus::Canceled) return true;
    errs::Error next = cur.Cause();
    if (!next) {
      for (const errs::Error& member : cur.Joined()) {
        if (Walk(member, budget)) return true;
      }
      return false;
    }
    if (next.SameAs(cur)) return false;
    cur = std::move(next);
  }
  return false;
}

}  // namespace

bool IsCanceled(const errs::Error& err) {
  int budget = kMaxVisits;
  return Walk(err, budget);
}

errs::Error IgnoreCanceled(errs::Error err) {
  if (IsCanceled(err)) return {};
  return err;
}

}  // namespace errs2
