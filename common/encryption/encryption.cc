/*
 * Obtains the package's metrics scope once, through a function-local static reference.
 */
#include "common/encryption/encryption.h"

#include "platform/metrics/metrics.h"

namespace encryption {

void Init() { static metrics::Scope& scope [[maybe_unused]] = metrics::Default().ScopeNamed("encryption"); }

}  // namespace encryption
