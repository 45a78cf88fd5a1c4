// The frame a long-running program executes its command tree in.
//
// Exec wraps each command's run step: before it runs, the frame reads "config.yaml" and
// "secrets.yaml" from the configuration directory, overlays environment variables and flags
// (flag > environment > secrets.yaml > config.yaml > default), decodes the winning values into
// the records bound to the command (Bind), rebuilds the logger from the "log.*" settings and
// starts the process-wide debug server. The command's context (Ctx) ends on the first SIGINT or
// SIGTERM. A failed command writes "Error: <text>"; Exec then returns status 1, which the
// program's main returns. The library never ends the process itself.
//
// Each command keeps what the frame knows of it (bound records, merged settings, log level, run
// context, signal watch) in a record attached to the command (cli::Attachment), guarded by the
// record's own lock; the record ends with the command tree. Records are made on the thread that
// builds and executes the tree; Ctx and AtomicLevel may be called from any thread during the run.
//
// A program wires it up at the top of main, before anything is parsed:
//
//   cfgstruct::SetArgs({argv, argv + argc});
//   process::InitProcessSettings();
//   cli::Command cmd("workq", "...");
//   cfgstruct::SetupFlag(log, cmd, &config_dir, "config-dir", default_dir, "...");
//   auto mode = cfgstruct::DefaultsFlag(cmd);
//   process::Bind(cmd, config, {mode, cfgstruct::ConfDir(config_dir), ...});
//   cmd.SetRunE(run);  // run calls process::Ctx(cmd) for its context
//   return process::Exec(cmd);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cfgstruct/cfgstruct.h"
#include "common/debug/debug.h"
#include "common/process/logging.h"
#include "platform/cli/cli.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"

namespace process {

// The settings of one command: every flag of the command, the environment and the
// configuration files, merged.
class Settings {
 public:
  void BindFlag(cli::Flag* flag) { flags_[flag->name] = flag; }
  // "" leaves the environment out.
  void SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }
  // The environment variable of a key: "<PREFIX>_<KEY>" in upper case, "." and "-" as "_".
  std::string EnvName(std::string_view key) const;

  // Reads a YAML file; the first replaces the file settings, later ones merge over them.
  errs::Error ReadConfigFile(const std::string& path, bool merge);
  const std::string& ConfigFileUsed() const { return config_file_; }

  enum class Source { Flag, Env, File, Default };
  struct Value {
    std::string text;
    Source source;
  };
  // Every key: the bound flags and the keys of the files, sorted.
  std::vector<std::string> AllKeys() const;
  std::optional<Value> Get(std::string_view key) const;

 private:
  std::map<std::string, cli::Flag*, std::less<>> flags_;
  std::map<std::string, std::string, std::less<>> file_;
  std::string env_prefix_;
  std::string config_file_;
};

using ConfigLoader = std::function<errs::Error(cli::Command&, Settings&)>;

struct ExecOptions {
  bool InitDefaultDebugServer = false;
  bool InitTracing = false;
  bool InitProfiler = false;
  bool FailOnValueError = false;
  ConfigLoader LoadConfig;
  std::function<logger::Logger(logger::Logger)> LoggerFactory;
};

// Start-up hooks that telemetry fills in later; empty hooks do nothing.
struct Hooks {
  // (context, logger, identity certificate path) -> clean-up (may be empty), error.
  std::function<std::pair<std::function<void()>, errs::Error>(const context::Context&, const logger::Logger&,
                                                              const std::string&)>
      init_tracing;
  std::function<errs::Error(const logger::Logger&)> profiler;
};
Hooks& StartupHooks();

// Registers the process-wide settings ("log.*", "metrics.*", "tracing.*" in StandardFlags(),
// "debug.*" in cli::CommandLine()). Idempotent; call after cfgstruct::SetArgs.
void InitProcessSettings();
// The program's standard flag registry.
cli::FlagSet& StandardFlags();
// The process-wide debug record.
debug::Config& ProcessDebugConfig();

namespace internal {
void RecordBinding(cli::Command* cmd, cfgstruct::Binding binding);
}

// Binds a record to the command's own flags and records it for decoding.
template <cfgstruct::Record T>
void Bind(cli::Command& cmd, T& config, const std::vector<cfgstruct::BindOption>& opts = {}) {
  internal::RecordBinding(&cmd, cfgstruct::Bind(cmd.Flags(), config, opts));
}

// Executes the command tree with the debug server, tracing and profiler on. Returns the status
// the program ends with: 0 when the command succeeded, 1 when it failed (already reported).
[[nodiscard]] int Exec(cli::Command& cmd);
[[nodiscard]] int ExecWithCustomOptions(cli::Command& cmd, ExecOptions opts);
// Same, with the arguments given (without the program name); for tests.
[[nodiscard]] int ExecArgs(cli::Command& cmd, ExecOptions opts, const std::vector<std::string>& args);
void InitBeforeExecute(cli::Command& cmd, const ExecOptions& opts);

std::pair<context::Context, context::CancelFunc> Ctx(cli::Command& cmd);
std::optional<logger::AtomicLevel> AtomicLevel(cli::Command& cmd);
errs::Result<Settings*> SettingsWithCustomConfig(cli::Command& cmd, const ConfigLoader& loader);
errs::Error LoadConfig(cli::Command& cmd, Settings& settings);

// The process-wide logger.
logger::Logger Log();
void SetLog(logger::Logger log);
// The process's plain log: an info entry on the process-wide logger.
void StdLog(std::string_view message);

}  // namespace process
