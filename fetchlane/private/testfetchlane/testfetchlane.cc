/*
 * Takes the clock once, on the first call of Init or StartTime, so an early Init fixes the
 * reported time.
 */
#include "fetchlane/private/testfetchlane/testfetchlane.h"

namespace testfetchlane {
namespace {

struct State {
  timeutil::Time started = timeutil::Time::Now();
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

timeutil::Time StartTime() { return Get().started; }
void Init() { Get(); }

}  // namespace testfetchlane
