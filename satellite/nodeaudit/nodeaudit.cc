/*
 * Looks up the package's metrics scope when Init first runs and keeps the references for the life
 * of the process.
 */
#include "satellite/nodeaudit/nodeaudit.h"

#include "platform/metrics/metrics.h"

namespace nodeaudit {
namespace {

struct State {
  metrics::Scope& scope1 = metrics::Default().ScopeNamed("satellite/nodeaudit");
  metrics::Scope& scope2 = metrics::Default().ScopeNamed("satellite/nodeaudit");
  metrics::Scope& scope3 = metrics::Default().ScopeNamed("satellite/nodeaudit");
  metrics::Scope& scope4 = metrics::Default().ScopeNamed("satellite/nodeaudit");
};

const State& Get() {
  // A function-local static, so concurrent first calls wait for one construction.
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace nodeaudit
