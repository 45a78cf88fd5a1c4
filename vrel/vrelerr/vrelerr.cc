#include "vrel/vrelerr/vrelerr.h"

namespace vrelerr {

namespace {
constexpr int kMaxSteps = 100;
}  // namespace

errs::Error WithCode(errs::Error err, uint64_t code) {
  if (!err || code == 0) return err;
  return errs::WithCode(std::move(err), code);
}

uint64_t Code(const errs::Error& err) {
  errs::Error cur = err;
  for (int step = 0; step < kMaxSteps; step++) {
    if (!cur) return 0;
    if (auto code = cur.OwnCode()) return *code;
    // A joined error has neither a cause nor a single wrapped error.
    if (!cur.Joined().empty()) return 0;
    errs::Error next = cur.Cause();
    if (next.SameAs(cur)) return 0;
    cur = std::move(next);
  }
  return 0;
}

}  // namespace vrelerr
