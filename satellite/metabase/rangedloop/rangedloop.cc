/*
 * Builds the package's stop error, metrics scope and event scope together on first use.
 */
#include "satellite/metabase/rangedloop/rangedloop.h"

#include "occurlog/occurlog.h"
#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace rangedloop {
namespace {

struct State {
  errs::Error stop = errs::New("stop");
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/metabase/rangedloop");
  occurlog::Scope events = occurlog::Package();
};

const State& Get() {
  // Initialised once even under concurrent calls; never deleted, so no destructor runs at exit.
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace rangedloop
