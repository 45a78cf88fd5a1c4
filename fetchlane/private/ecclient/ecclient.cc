/*
 * Looks up one metrics scope when Init first runs and keeps the reference in a never-destroyed
 * static.
 */
#include "fetchlane/private/ecclient/ecclient.h"

#include "platform/metrics/metrics.h"

namespace ecclient {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane/private/ecclient");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace ecclient
