/*
 * Looks up the package's metrics once, when Init first runs.
 */
#include "shared/tagsql/tagsql.h"

#include "platform/metrics/metrics.h"

namespace tagsql {
namespace {

struct State {
  // Must stay the first member: members initialise in declaration order, and the others are
  // obtained from this scope.
  metrics::Scope& scope = metrics::Default().ScopeNamed("shared/tagsql");
  metrics::Counter& conn_waiting = scope.GetCounter("sql_conn_waiting");
  metrics::Counter& conn_open = scope.GetCounter("sql_conn_open");
  metrics::Meter& prepare_error = scope.GetMeter("prepared_stmt_prepare_error");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace tagsql
