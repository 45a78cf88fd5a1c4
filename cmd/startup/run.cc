/*
 * Carries out start-up steps in the order given and stops at the first error, leaving later steps
 * unrun and earlier ones in place.
 */
#include "cmd/startup/startup.h"

#include <string>

#include "occurlog/occurlog.h"
#include "platform/metrics/metrics.h"

namespace startup {

errs::Error Run(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (s.init) s.init();
    if (s.checked_init) {
      if (errs::Error err = s.checked_init()) return err;
    }
    // Scopes come last, so a step whose checked initializer fails gets none.
    if (s.scopes & kMetrics) metrics::Default().ScopeNamed(s.package);
    if (s.scopes & kEvents) occurlog::Default().ScopeNamed({std::string(s.package)});
  }
  return {};
}

}  // namespace startup
