/*
 * Keeps the package's start-up values in one lazily built object; Init and the accessors reach it
 * through the same function-local static, so whichever call comes first builds it.
 */
#include "satellite/eventing/eventing.h"

#include "occurlog/occurlog.h"
#include "platform/metrics/metrics.h"

namespace eventing {
namespace {

// A signal that has already fired.
std::shared_future<void> Closed() {
  std::promise<void> p;
  p.set_value();
  return p.get_future().share();
}

struct State {
  std::set<std::string> bucket_events{"s3:ObjectCreated:Put",    "s3:ObjectCreated:Copy",
                                      "s3:ObjectRemoved:Delete", "s3:ObjectRemoved:DeleteMarkerCreated",
                                      "s3:ObjectCreated:*",      "s3:ObjectRemoved:*"};
  std::shared_future<void> ready = Closed();
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/eventing");
  occurlog::Scope events = occurlog::Package();
};

const State& Get() {
  // Built once even when first calls race, and never deleted, so returned references stay valid
  // while other statics are destroyed.
  static const State* state = new State();
  return *state;
}

}  // namespace

const std::set<std::string>& BucketEventNames() { return Get().bucket_events; }
const std::shared_future<void>& Ready() { return Get().ready; }
void Init() { Get(); }

}  // namespace eventing
