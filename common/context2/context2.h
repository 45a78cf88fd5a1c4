// Contexts that keep their parent's values but are never cancelled (the debug server and the
// trace collector run under one, so shutdown of a request does not stop them).
#pragma once

#include "platform/context/context.h"

namespace context2 {

// A context with ctx's values and no deadline, no end and no error.
inline context::Context WithoutCancellation(const context::Context& ctx) { return context::WithoutCancel(ctx); }

}  // namespace context2
