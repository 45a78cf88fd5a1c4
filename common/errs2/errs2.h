// Error tests shared across services: whether an error means "cancelled".
#pragma once

#include "platform/errs/errs.h"

namespace errs2 {

// True when the error, or any error reached through causes and joined members, is the
// context's cancellation error or yields rpcstatus::Canceled. The walk is bounded.
bool IsCanceled(const errs::Error& err);

// No error when IsCanceled, else the error unchanged.
errs::Error IgnoreCanceled(errs::Error err);

}  // namespace errs2
