/*
 * Builds two errors of class kErrUnbilledUsage on first use; the class is constexpr, so it is
 * ready before any start-up code runs.
 */
#include "satellite/payments/payments.h"

namespace payments {
namespace {

struct State {
  errs::Error usage_current_month = kErrUnbilledUsage.New("usage for current month exists");
  errs::Error usage_last_month = kErrUnbilledUsage.New("usage for last month exists, but is not billed yet");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace payments
