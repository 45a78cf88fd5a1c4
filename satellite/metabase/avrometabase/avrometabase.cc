/*
 * Builds a single State holding a "stop" error on first use and keeps it for good.
 */
#include "satellite/metabase/avrometabase/avrometabase.h"

#include "platform/errs/errs.h"

namespace avrometabase {
namespace {

struct State {
  errs::Error stop = errs::New("stop");
};

const State& Get() {
  static const State* state = new State();
  return *state;
}

}  // namespace

void Init() { Get(); }

}  // namespace avrometabase
