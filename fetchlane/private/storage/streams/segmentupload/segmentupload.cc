/*
 * Makes a metrics scope, one function metric and an event scope once, when Init first runs.
 */
#include "fetchlane/private/storage/streams/segmentupload/segmentupload.h"

#include "occurlog/occurlog.h"
#include "platform/metrics/metrics.h"

namespace segmentupload {
namespace {

struct State {
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane/private/storage/streams/segmentupload");
  // Must stay declared after scope, since members are initialized in declaration order.
  metrics::Func& segment_upload = scope.GetFunc("segment-upload");
  occurlog::Scope events = occurlog::Package();
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace segmentupload
