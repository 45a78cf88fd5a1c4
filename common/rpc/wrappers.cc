/*
 * Copies values held in a context into its invoke metadata, for CallWrapper to apply before each
 * call or stream. Both functions return the context unchanged when there is nothing to forward.
 */
#include "common/rpc/wrappers.h"

#include "common/experiment/experiment.h"
#include "common/rpc/rpctracing/rpctracing.h"
#include "vrel/vrelmetadata/metadata.h"

namespace rpc {

context::Context ExperimentMetadata(const context::Context& ctx) {
  auto name = experiment::Get(ctx);
  if (!name) return ctx;
  return vrelmetadata::Add(ctx, "experiment", *name);
}

context::Context TracingMetadata(const context::Context& ctx) {
  const rpctracing::Span* span = rpctracing::SpanFromContext(ctx);
  if (span == nullptr || !span->trace) return ctx;
  std::any sampled_v = span->trace->Get("sampled");
  // Null when "sampled" is unset or holds something other than a bool; both count as unsampled.
  const bool* sampled = std::any_cast<bool>(&sampled_v);
  if (sampled == nullptr || !*sampled) return ctx;
  context::Context out = vrelmetadata::Add(ctx, "trace-id", std::to_string(span->trace->ID()));
  // This call's own id becomes the parent of the server's span.
  out = vrelmetadata::Add(out, "parent-id", std::to_string(span->id));
  out = vrelmetadata::Add(out, "sampled", "true");
  std::any host = span->trace->Get("trace-host");
  if (const std::string* h = std::any_cast<std::string>(&host)) out = vrelmetadata::Add(out, "trace-host", *h);
  return out;
}

}  // namespace rpc
