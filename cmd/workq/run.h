// The run step of the workq command and the record bound to it.
#pragma once

#include <string>
#include <vector>

#include "common/cfgstruct/cfgstruct.h"
#include "common/identity/identity.h"
#include "platform/cli/cli.h"
#include "platform/errs/errs.h"
#include "satellite/workqserver.h"

namespace workqcmd {

// The command's settings: the server's keys without prefix, and "identity.*".
struct Config {
  satellite::WorkqConfig Workq;
  identity::Config Identity;

  void Describe(cfgstruct::Fields& f) {
    f.Embed(Workq);
    f.Field("Identity", Identity);
  }
};

// Loads the identity, opens the revocation database, builds and runs the server until the
// command's context ends, then closes it. Returns the run and close errors joined by a line break.
errs::Error RunWorkQueue(cli::Command& cmd, Config& config, const std::vector<std::string>& args);

// Starts metrics and event export; filled in by telemetry. A failure is only a warning.
errs::Error InitTelemetry(const context::Context& ctx, const logger::Logger& log);

}  // namespace workqcmd
