/*
 * Reads one environment switch and registers a set of metrics functions during static
 * initialisation. ReadDisabled passes the variable's text to ParseBool, and SigningDisabled
 * returns the stored result, so changing the variable later has no effect.
 */
#include "common/signing/signing.h"

#include <cstdlib>
#include <string_view>

#include "platform/metrics/metrics.h"

namespace signing {
namespace {

bool ReadDisabled() {
  bool v = false;
  // getenv gives null for an unset variable, which ParseBool rejects, so unset ends up as false.
  if (!ParseBool(std::getenv("QUARN_DISABLE_SIGNING"), &v)) return false;
  return v;
}

const bool disabled = ReadDisabled();

// The package's fifteen function tasks, created at start and never run.
const bool scope_created = [] {
  metrics::Scope& scope = metrics::Default().ScopeNamed("common/signing");
  for (const char* name : {"SignOrderLimit", "SignUplinkOrder", "SignPieceHash", "SignUplinkPieceHash", "SignStreamID",
                           "SignSegmentID", "SignExitFailed", "SignExitCompleted", "VerifyOrderLimitSignature",
                           "VerifyUplinkOrderSignature", "VerifyPieceHashSignature", "VerifyUplinkPieceHashSignature",
                           "VerifyStreamID", "VerifySegmentID", "VerifyExitCompleted"}) {
    scope.GetFunc(name);
  }
  return true;
}();

}  // namespace

// Matches whole spellings exactly; `out` is written only when the result is true, so a caller's
// default survives bad input.
bool ParseBool(const char* text, bool* out) {
  if (text == nullptr) return false;
  std::string_view s(text);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

bool SigningDisabled() {
  (void)scope_created;
  return disabled;
}

}  // namespace signing
