// The continuous profiler hook: with "debug.profilername" set, start-up asks for the cloud
// provider's profiling agent. No agent is built in, so that request fails with a warning and the
// program runs unprofiled.
#pragma once

#include "platform/errs/errs.h"
#include "platform/logger/logger.h"

namespace googleprofiler {

// Installs the start function with process::SetProfiler; call once at start-up.
void Init();
// The start function: nothing when no profiler name is set.
errs::Error Start(const logger::Logger& log);

}  // namespace googleprofiler
