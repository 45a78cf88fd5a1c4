/*
 * Builds a metric scope and the "not populated" error, which carries the class kError, once on
 * first use.
 */
#include "satellite/reputation/reputation.h"

#include "platform/metrics/metrics.h"

namespace reputation {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/reputation");
  errs::Error not_populated = kError.New("not populated");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace reputation
