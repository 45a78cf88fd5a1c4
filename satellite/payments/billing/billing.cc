/*
 * Holds a metric scope, three error values and the table of chain identifiers in one lazily built
 * object. ChainIDs reads through the same Get as Init, so it works even if called first.
 */
#include "satellite/payments/billing/billing.h"

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace billing {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/payments/billing");
  errs::Error insufficient_funds = errs::New("Insufficient funds for this transaction");
  errs::Error no_wallet = errs::New("wallet does not exists");
  errs::Error no_transactions = errs::New("no transactions in the database");
  std::map<std::string, std::vector<int64_t>> chain_ids{{"ethereum", {1, 4, 5, 1337, 11155111}}, {"zkSync", {300, 324}}};
};

// The object is not deleted, so references from ChainIDs stay valid during static destruction too.
const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const std::map<std::string, std::vector<int64_t>>& ChainIDs() { return Get().chain_ids; }
void Init() { Get(); }

}  // namespace billing
