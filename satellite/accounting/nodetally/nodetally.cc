/*
 * Builds two metrics scopes, its own and the tally package's, on the first Get call and keeps them
 * for the process's lifetime.
 */
#include "satellite/accounting/nodetally/nodetally.h"

#include "platform/metrics/metrics.h"

namespace nodetally {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/accounting/nodetally");
  metrics::Scope& tally_scope = metrics::Default().ScopeNamed("satellite/accounting/tally");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace nodetally
