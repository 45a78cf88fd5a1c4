/*
 * Builds two metrics scopes and an event-log scope together on the first Get call; Init forces
 * that early, and the object is never deleted.
 */
#include "satellite/accounting/tally/tally.h"

#include "occurlog/occurlog.h"
#include "platform/metrics/metrics.h"

namespace tally {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/accounting/tally");
  occurlog::Scope events = occurlog::Package();
  metrics::Scope& accounting_scope = metrics::Default().ScopeNamed("satellite/accounting");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace tally
