/*
 * Looks up the checker's metrics by name while building a single lazily created object. Init runs
 * the constructor through Get, and later calls find the object already made, so the lookups happen
 * once per process.
 */
#include "satellite/repair/checker/checker.h"

#include "platform/metrics/metrics.h"

namespace checker {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/repair/checker");
  // The scope member is initialised before this body runs, so it can be used here. The returned
  // metrics are dropped because the calls are made for their effect on the scope.
  State() {
    // The checker does not run in this program; these report their empty state.
    scope.GetIntVal("checker_segment_total_count");
    scope.GetIntVal("checker_segment_clumped_count");
    scope.GetIntVal("checker_segment_exiting_count");
    scope.GetIntVal("checker_segment_age");
    scope.GetIntVal("checker_segment_freshness");
    scope.GetIntVal("checker_segment_time_until_irreparable");
    // Health and loss rates use float values, while the counts and times above use integer ones.
    scope.GetFloatVal("checker_segment_health");
    scope.GetFloatVal("checker_injured_segment_health");
    scope.GetFloatVal("checker_all_segment_pieces_lost_per_week");
    scope.GetFloatVal("checker_fresh_segment_pieces_lost_per_week");
    scope.GetFloatVal("checker_week_old_segment_pieces_lost_per_week");
    scope.GetFloatVal("checker_month_old_segment_pieces_lost_per_week");
    scope.GetFloatVal("checker_quarter_old_segment_pieces_lost_per_week");
    scope.GetFloatVal("checker_year_old_segment_pieces_lost_per_week");
    scope.GetCounter("checker_segments_below_min_req");
  }
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace checker
