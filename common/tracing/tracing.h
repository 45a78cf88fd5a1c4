// The per-call switch that keeps a call out of distributed trace export.
#pragma once

#include "platform/context/context.h"
#include "platform/trace/trace.h"

namespace tracing {

// ctx with distributed tracing switched off for the spans started under it.
context::Context WithoutDistributedTracing(const context::Context& ctx);
// True when the span's context carries the switch.
bool IsExcluded(const trace::Span& span);

}  // namespace tracing
