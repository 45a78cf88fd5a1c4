/*
 * Creates an event destination from its text and shares it between the registry and a background
 * task; if creation fails, it logs the error and leaves the registry untouched.
 */
#include "common/process/occurlogbq/occurlogbq.h"

#include "common/process/telemetry.h"
#include "occurlog/bigquery/bigquery.h"

namespace occurlogbq {

void BQDestination(const context::Context& ctx, const logger::Logger& log, const std::string& text,
                   occurlog::Registry& registry, const std::string&, const std::string&) {
  auto dest = bigquery::CreateDestination(ctx, text);
  if (!dest) {
    log.Error("Occurlog BQ destination couldn't be initialized", {logger::Err(dest.error())});
    return;
  }
  std::shared_ptr<occurlog::Destination> d = std::move(*dest);
  registry.AddDestination(d);
  // Captures by value, so the task keeps its own share of the destination and its own context
  // after this function returns.
  process::StartTelemetryTask([d, ctx] { d->Run(ctx); });
}

}  // namespace occurlogbq
