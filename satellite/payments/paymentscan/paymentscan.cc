/*
 * Keeps the no-payments error and a metric scope in one heap object; concurrent first calls of
 * Init still build it just once.
 */
#include "satellite/payments/paymentscan/paymentscan.h"

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace paymentscan {
namespace {

struct State {
  errs::Error no_payments = errs::New("no payments in the database");
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/payments/paymentscan");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace paymentscan
