/*
 * Creates the metrics scope once, however often Init is called.
 */
#include "common/macaroon/macaroon.h"

#include "platform/metrics/metrics.h"

namespace macaroon {

void Init() { static metrics::Scope& scope [[maybe_unused]] = metrics::Default().ScopeNamed("macaroon"); }

}  // namespace macaroon
