/*
 * Marks a context through a value keyed by the address of kExcludedKey, and reads it from a span's
 * context.
 */
#include "common/tracing/tracing.h"

namespace tracing {
namespace {
const char kExcludedKey = 0;
}  // namespace

context::Context WithoutDistributedTracing(const context::Context& ctx) {
  return context::WithValue(ctx, &kExcludedKey, true);
}

bool IsExcluded(const trace::Span& span) {
  const bool* v = span.Context().ValueAs<bool>(&kExcludedKey);
  return v != nullptr && *v;
}

}  // namespace tracing
