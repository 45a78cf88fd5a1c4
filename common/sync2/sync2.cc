/*
 * Creates the "sync2" metrics scope once, on the first Init call.
 */
#include "common/sync2/sync2.h"

#include "platform/metrics/metrics.h"

namespace sync2 {

void Init() { static metrics::Scope& scope [[maybe_unused]] = metrics::Default().ScopeNamed("sync2"); }

}  // namespace sync2
