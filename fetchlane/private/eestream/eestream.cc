/*
 * Looks up two metrics scopes when Init first runs, one under the private path and one under
 * "fetchlane/eestream".
 */
#include "fetchlane/private/eestream/eestream.h"

#include "platform/metrics/metrics.h"

namespace eestream {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane/private/eestream");
  metrics::Scope& main_module_scope = metrics::Default().ScopeNamed("fetchlane/eestream");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace eestream
