/*
 * Builds the package's error value and metrics scope once, on the first Init.
 */
#include "satellite/console/consoleweb/consoleapi/consoleapi.h"

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace consoleapi {
namespace {

struct State {
  errs::Error not_implemented = errs::New("not implemented");
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/console/consoleweb/consoleapi");
};

const State& Get() {
  // Never deleted, so no destructor runs at exit while another thread may still be reading.
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace consoleapi
