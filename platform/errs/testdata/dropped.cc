// Compiled by the platform_errs_dropped_* tests: each DROP_* drops one kind of error result,
// which must fail the compile; with none defined the file compiles cleanly.
#include "platform/errs/errs.h"

namespace {

errs::Error Fails() { return errs::New("x"); }
errs::Result<int> Value() { return 1; }
errs::Result<void> Nothing() { return {}; }

}  // namespace

int main() {
#if defined(DROP_ERROR)
  Fails();
#elif defined(DROP_RESULT)
  Value();
#elif defined(DROP_RESULT_VOID)
  Nothing();
#endif
  (void)Fails();  // a discard with a cast is allowed
  return Value().value() + (Nothing().has_value() ? 0 : 1);
}
