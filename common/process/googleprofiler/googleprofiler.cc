/*
 * Init hands Start to the process as its profiler hook; Start reads a copy of the current
 * settings, so it must run after they are decoded.
 */
#include "common/process/googleprofiler/googleprofiler.h"

#include "common/process/telemetry.h"
#include "common/version/version.h"

namespace googleprofiler {
namespace {
const errs::Class kError("initializing profiler");
}  // namespace

errs::Error Start(const logger::Logger& log) {
  process::ProfilerSettings cfg = process::CurrentProfilerSettings();
  if (cfg.ProfilerName.empty()) return {};
  std::string version = version::Build().Version.String();
  (void)log;
  // With service "a", version "v1" and project "p" the text ends "(service a, version v1, project
  // p)"; an empty project drops the last part.
  return kError.Wrap(errs::Newf("no continuous profiling agent in this build (service {}, version {}{})",
                                cfg.ProfilerName, version,
                                cfg.ProfilerProject.empty() ? "" : ", project " + cfg.ProfilerProject));
}

void Init() { process::SetProfiler(Start); }

}  // namespace googleprofiler
