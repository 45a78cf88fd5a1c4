/*
 * Keeps a metric scope and the empty-ID error in one heap object, built at the first Get and kept
 * until exit.
 */
#include "satellite/overlay/overlay.h"

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace overlay {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/overlay");
  errs::Error empty_node_id = errs::New("empty node ID");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace overlay
