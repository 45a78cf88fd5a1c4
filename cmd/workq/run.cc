#include "cmd/workq/run.h"

#include "common/process/occurlogbq/occurlogbq.h"
#include "common/process/process.h"
#include "common/process/telemetry.h"
#include "private/revocation/revocation.h"

namespace workqcmd {
namespace {

// Both errors, the run error first, as one error whose text joins them with a line break.
errs::Error Join(const errs::Error& run, const errs::Error& close) {
  if (!run) return close;
  if (!close) return run;
  return errs::WithCause(run.Text() + "\n" + close.Text(), run);
}

}  // namespace

errs::Error InitTelemetry(const context::Context& ctx, const logger::Logger& log) {
  return process::InitMetrics(ctx, log, &metrics::Default(), process::MetricsIDFromHostname(log),
                              occurlogbq::BQDestination);
}

errs::Error RunWorkQueue(cli::Command& cmd, Config& config, const std::vector<std::string>&) {
  logger::Logger log = process::Log();
  auto [ctx, cancel] = process::Ctx(cmd);
  (void)cancel;

  auto ident = config.Identity.Load();
  if (!ident) return errs::Wrap("failed to load identity", ident.error());

  auto revdb = revocation::OpenDBFromCfg(ctx, config.Workq.TLS);
  if (!revdb) return errs::Wrap("error creating revocation database", revdb.error());
  // Never closed: it lives until the process ends.
  static std::shared_ptr<revocation::DB> keep;
  keep = *revdb;

  auto peer = satellite::NewWorkq(log, std::move(*ident), process::AtomicLevel(cmd), config.Workq, *revdb);
  if (!peer) return peer.error();

  if (auto err = InitTelemetry(ctx, log)) {
    log.Warn("Failed to initialize telemetry batcher on satellite api", {logger::Err(err)});
  }

  errs::Error run_err = (*peer)->Run(ctx);
  errs::Error close_err = (*peer)->Close();
  // Metrics and event tasks end here too when a member failed before any signal.
  process::StopTelemetry();
  return Join(run_err, close_err);
}

}  // namespace workqcmd
