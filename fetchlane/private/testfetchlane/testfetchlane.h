// Start-up values of fetchlane/private/testfetchlane: made once by Init and only read afterwards,
// from any thread.
#pragma once

#include "platform/timeutil/timeutil.h"

namespace testfetchlane {

// The time the program started, taken once.
timeutil::Time StartTime();

// Makes the package's start-up values. Idempotent and thread-safe.
void Init();

}  // namespace testfetchlane
