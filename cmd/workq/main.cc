// workq: the job queue server. Serves the job queue protocol over TLS on its listen address
// until SIGINT or SIGTERM, then shuts down in order.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/startup/startup.h"
#include "cmd/workq/run.h"
#include "common/cfgstruct/cfgstruct.h"
#include "common/fpath/fpath.h"
#include "common/process/logging.h"
#include "common/process/process.h"
#include "platform/cli/cli.h"

int main(int argc, char** argv) {
  cfgstruct::SetArgs({argv, argv + argc});

  // Start-up of the packages the program carries, before anything is parsed.
  if (errs::Error err = startup::Run(startup::Workq())) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    return 1;
  }

  // The records first: the command tree's bindings point into them, so the tree goes first.
  workqcmd::Config config;
  std::string config_dir, identity_dir;
  cli::Command cmd("workq", "job queue server (implements the repair queue)");
  logger::Logger early = process::Log();
  cfgstruct::SetupFlag(early, cmd, &config_dir, "config-dir", fpath::ApplicationDir({"quarn", "workq"}),
                       "main directory for workq configuration");
  cfgstruct::SetupFlag(early, cmd, &identity_dir, "identity-dir", fpath::ApplicationDir({"quarn", "identity", "workq"}),
                       "main directory for workq identity credentials");
  cfgstruct::BindOption mode = cfgstruct::DefaultsFlag(cmd);
  process::Bind(cmd, config, {mode, cfgstruct::ConfDir(config_dir), cfgstruct::IdentityDir(identity_dir)});
  cmd.SetRunE([&config](cli::Command& c, const std::vector<std::string>& args) {
    return workqcmd::RunWorkQueue(c, config, args);
  });

  // The first logger: nothing is parsed yet, so "log.output" holds its default.
  auto first = process::NewLoggerWithOutputPathsAndAtomicLevel("workq", {process::LogSettings().Output});
  if (!first) {
    std::fprintf(stderr, "Error: failed to build the logger: %s\n", first.error().Text().c_str());
    return 1;
  }
  process::SetLog(first->log);

  if (int status = process::Exec(cmd); status != 0) return status;
  // Every member has been closed; what is left (queue memory, the revocation database, the
  // process-wide debug server) goes with the process. Ending here skips static destructors,
  // which would otherwise race the frame's exit-time stop of its debug server.
  process::Log().Sync();
  std::fflush(nullptr);
  std::_Exit(0);
}
