/*
 * Makes the start-up values on the first call of Init or PackageNumber and keeps them for the life
 * of the process.
 */
#include "fetchlane/fetchlane.h"

#include "fetchlane/private/piecestore/piecestore.h"
#include "occurlog/occurlog.h"
#include "platform/metrics/metrics.h"

namespace fetchlane {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane");
  occurlog::Scope events = occurlog::Package();
  // The comma operator runs Init first and discards it; NoiseEnabled alone picks the number.
  int package_number = (piecestore::Init(), piecestore::NoiseEnabled()) ? 4 : 0;
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

int PackageNumber() { return Get().package_number; }
void Init() { Get(); }

}  // namespace fetchlane
