// Start-up values of satellite/reputation: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include "platform/errs/errs.h"

namespace reputation {

inline constexpr errs::Class kError("reputation");

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace reputation
