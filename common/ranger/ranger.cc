/*
 * A function-local static looks up the scope once, however often Init runs.
 */
#include "common/ranger/ranger.h"

#include "platform/metrics/metrics.h"

namespace ranger {

void Init() { static metrics::Scope& scope [[maybe_unused]] = metrics::Default().ScopeNamed("ranger"); }

}  // namespace ranger
