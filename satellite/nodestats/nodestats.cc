/*
 * Keeps a metric scope and two decimal constants in one heap object, which a function-local static
 * builds on first use.
 */
#include "satellite/nodestats/nodestats.h"

#include "platform/metrics/metrics.h"

namespace nodestats {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/nodestats");
  Decimal hundred{100};
  Decimal seconds_in_20_hours{72'000'000};
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace nodestats
