/*
 * Carries an experiment name from a call's metadata into its context, where With stores it under a
 * private key and Get reads it back.
 */
#include "common/experiment/experiment.h"

#include "vrel/vrelmetadata/metadata.h"

namespace experiment {

namespace {
// Only the address serves as the key; the value is never read.
const char kExperimentKey = 0;
}  // namespace

std::optional<std::string> Get(const context::Context& ctx) {
  const std::any* v = ctx.Value(&kExperimentKey);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return std::nullopt;
}

context::Context With(const context::Context& ctx, std::string name) {
  return context::WithValue(ctx, &kExperimentKey, std::move(name));
}

errs::Error Handler::HandleRPC(vrel::Stream& stream, std::string_view rpc) {
  context::Context ctx = stream.Context();
  if (const auto* md = vrelmetadata::Get(ctx)) {
    if (auto it = md->find("experiment"); it != md->end()) ctx = With(ctx, it->second);
  }
  // The wrapper is a local, so it is valid only during the next handler's call.
  vrel::StreamWithContext wrapped(stream, std::move(ctx));
  return handler_.HandleRPC(wrapped, rpc);
}

}  // namespace experiment
