// Start-up values of satellite/payments: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include "platform/errs/errs.h"

namespace payments {

inline constexpr errs::Class kErrUnbilledUsage("Unbilled usage");

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace payments
