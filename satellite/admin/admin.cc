/*
 * Keeps the account freeze kinds and a metrics scope in one never-deleted object, built by
 * whichever of Init or FreezeKinds runs first.
 */
#include "satellite/admin/admin.h"

#include "platform/metrics/metrics.h"

namespace admin {
namespace {

struct State {
  // Position is not the number: index 1 holds 3, so match on the pair's second value.
  std::vector<std::pair<std::string, int>> freeze_kinds{{"Billing Freeze", 0},          {"Legal Freeze", 3},
                                                        {"Violation Freeze", 2},        {"Trial Expiration Freeze", 6},
                                                        {"Opt Out Freeze", 7},          {"Inactivity Freeze", 9}};
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/admin");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

const std::vector<std::pair<std::string, int>>& FreezeKinds() { return Get().freeze_kinds; }
void Init() { Get(); }

}  // namespace admin
