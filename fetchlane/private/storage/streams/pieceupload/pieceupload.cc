/*
 * Makes the "all pieces have been uploaded" error and a metrics scope once, when Init first runs,
 * in a static that is never destroyed.
 */
#include "fetchlane/private/storage/streams/pieceupload/pieceupload.h"

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace pieceupload {
namespace {

struct State {
  errs::Error all_uploaded = errs::New("all pieces have been uploaded");
  metrics::Scope& scope = metrics::Default().ScopeNamed("fetchlane/private/storage/streams/pieceupload");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace pieceupload
