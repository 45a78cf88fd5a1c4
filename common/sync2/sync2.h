// Synchronisation helpers; here only the sleep that the rest of the system shares.
#pragma once

#include "common/time2/time2.h"

namespace sync2 {

// time2::Sleep: true when d passed, false when ctx ended first.
inline bool Sleep(const context::Context& ctx, time2::Duration d) { return time2::Sleep(ctx, d); }

// Runs the package's start-up (its metrics scope); idempotent. Program start calls it.
void Init();

}  // namespace sync2
