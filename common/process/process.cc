#include "common/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/process/telemetry.h"
#include "common/version/version.h"
#include "platform/metrics/metrics.h"
#include "platform/stdlog/stdlog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/timeutil/timeutil.h"
#include "platform/trace/trace.h"

namespace process {

namespace {

// Deployment values of the network's collectors; builds for the network set them.
constexpr const char* kReleaseMetricsAddr = "";
constexpr const char* kReleaseEventAddr = "";
constexpr const char* kReleaseTracingAgentAddr = "";
constexpr const char* kTracingHostRegex = R"(\.quarn\.io:[0-9]+$)";

std::string ProgramBase() {
  const auto& args = cfgstruct::Args();
  if (args.empty()) return "";
  std::string p = args[0];
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The "metrics.*", "tracing.*" and "debug.profiler*" records: the settings telemetry reads, with
// their keys, help and defaults.
struct MetricsConfig : MetricsSettings {
  void Describe(cfgstruct::Fields& f) {
    f.Field("Interval", Interval,
            {.help = "how frequently to send up telemetry. Ignored for certain applications.", .def = "1m"});
    f.Field("Addr", Addr,
            {.help = "address(es) to send telemetry to (comma-separated)", .release_default = kReleaseMetricsAddr,
             .dev_default = ""});
    f.Field("EventAddr", EventAddr,
            {.help = "address(es) to send telemetry to (comma-separated IP:port or complex BQ definition, like "
                     "bigquery:app=...,project=...,dataset=..., depends on the config/usage)",
             .release_default = kReleaseEventAddr,
             .dev_default = ""});
    f.Field("EventQueue", EventQueue, {.help = "size of the internal occurlog queue for UDP sending", .def = "10000"});
    f.Field("App", App,
            {.help = "application name for telemetry identification. Ignored for certain applications.",
             .def = ProgramBase()});
    f.Field("AppSuffix", AppSuffix,
            {.help = "application suffix. Ignored for certain applications.", .release_default = "-release",
             .dev_default = "-dev"});
    f.Field("InstancePrefix", InstancePrefix, {.help = "instance id prefix"});
  }
};

struct TracingConfig : TracingSettings {
  void Describe(cfgstruct::Fields& f) {
    f.Field("Enabled", Enabled, {.help = "whether tracing collector is enabled", .def = "true"});
    f.Field("Sample", Sample, {.help = "how frequent to sample traces", .def = "0"});
    f.Field("AgentAddr", AgentAddr,
            {.help = "address for jaeger agent", .release_default = kReleaseTracingAgentAddr,
             .dev_default = "127.0.0.1:5775"});
    f.Field("App", App, {.help = "application name for tracing identification", .def = ProgramBase()});
    f.Field("AppSuffix", AppSuffix, {.help = "application suffix", .release_default = "-release", .dev_default = "-dev"});
    f.Field("BufferSize", BufferSize, {.help = "buffer size for collector batch packet size", .def = "0"});
    f.Field("QueueSize", QueueSize, {.help = "buffer size for collector queue size", .def = "0"});
    f.Field("Interval", Interval, {.help = "how frequently to flush traces to tracing agent", .def = "0"});
    f.Field("HostRegex", HostRegex,
            {.help = "the possible hostnames that trace-host designated traces can be sent to",
             .def = kTracingHostRegex});
  }
};

struct ProfilerConfig : ProfilerSettings {
  void Describe(cfgstruct::Fields& f) {
    f.Field("ProfilerName", ProfilerName,
            {.help = "provide the name of the peer to enable continuous cpu/mem profiling for", .flagname = "profilername"});
    f.Field("ProfilerProject", ProfilerProject,
            {.help = "provide the google project id for continuous profiling (required only for non-k8s environments",
             .flagname = "profilerproject"});
  }
};

struct TraceOut {
  std::string TraceOut;
  void Describe(cfgstruct::Fields& f) {
    f.Field("TraceOut", TraceOut, {.help = "If set, a path to write a process trace SVG to"});
  }
};

MetricsConfig& Metrics() {
  static auto* c = new MetricsConfig();
  return *c;
}
TracingConfig& Tracing() {
  static auto* c = new TracingConfig();
  return *c;
}
ProfilerConfig& Profiler() {
  static auto* c = new ProfilerConfig();
  return *c;
}
TraceOut& TraceOutConfig() {
  static auto* c = new TraceOut();
  return *c;
}

cfgstruct::BindOption ModeOption() {
  std::string mode = cfgstruct::DefaultsType();
  if (mode == "dev") return cfgstruct::UseDevDefaults();
  if (mode == "test") return cfgstruct::UseTestDefaults();
  if (mode == "release") return cfgstruct::UseReleaseDefaults();
  return {};  // unsupported: the "defaults" flag reports it
}

// Per-command tables and bound records, guarded by mu.
struct SignalWatch;
struct Tables {
  std::mutex mu;
  std::map<cli::Command*, std::vector<cfgstruct::Binding>> configs;
  std::map<cli::Command*, context::Context> contexts;
  std::map<cli::Command*, context::CancelFunc> cancels;
  std::map<cli::Command*, std::unique_ptr<Settings>> settings;
  std::map<cli::Command*, logger::AtomicLevel> levels;
  std::map<cli::Command*, std::unique_ptr<SignalWatch>> signals;
};

Tables& T() {
  static auto* t = new Tables();
  return *t;
}

std::mutex g_log_mu;
logger::Logger& GlobalLog() {
  static auto* l = new logger::Logger();
  return *l;
}

// The first SIGINT or SIGTERM cancels the command's context; then the previous dispositions
// are restored, so a second signal takes the system's default action.
int g_signal_fd = -1;
extern "C" void OnSignal(int signo) {
  char c = static_cast<char>(signo);
  if (g_signal_fd >= 0) (void)!::write(g_signal_fd, &c, 1);
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
  }
  return "signal";
}

struct SignalWatch {
  int fds[2] = {-1, -1};
  struct sigaction old_int {}, old_term {};
  std::thread thread;
  std::once_flag restore_once;

  void Restore() {
    std::call_once(restore_once, [this] {
      ::sigaction(SIGINT, &old_int, nullptr);
      ::sigaction(SIGTERM, &old_term, nullptr);
    });
  }

  explicit SignalWatch(context::CancelFunc cancel) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    g_signal_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    thread = std::thread([this, cancel] {
      char c = 0;
      ssize_t n;
      do {
        n = ::read(fds[0], &c, 1);
      } while (n < 0 && errno == EINTR);
      Restore();
      if (n == 1 && c != 0) {
        StdLog(fmt::format("Got a signal from the OS: {}", strfmt::Quote(SignalName(c))));
        cancel();
      }
    });
  }

  ~SignalWatch() {
    if (thread.joinable()) {
      char zero = 0;
      (void)!::write(fds[1], &zero, 1);
      thread.join();
    }
    Restore();
    if (g_signal_fd == fds[1]) g_signal_fd = -1;
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
};

std::string ToLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Flatten(const YAML::Node& n, const std::string& prefix, std::map<std::string, std::string, std::less<>>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      std::string key = ToLower(kv.first.as<std::string>());
      Flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
  } else if (n.IsSequence()) {
    std::string joined;
    bool first = true;
    for (const auto& item : n) {
      joined += (first ? "" : ",") + (item.IsScalar() ? item.as<std::string>() : std::string());
      first = false;
    }
    out[prefix] = joined;
  } else if (n.IsScalar()) {
    out[prefix] = n.as<std::string>();
  } else if (!prefix.empty()) {
    out[prefix] = "";
  }
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  std::fprintf(stderr, "failed to check for file existence: stat %s: %s\n", path.c_str(), std::strerror(errno));
  std::exit(1);
}

struct DebugHolder {
  std::unique_ptr<debug::Server> server;
  context::CancelFunc cancel;
  std::thread thread;
};

DebugHolder*& DebugHolderPtr() {
  static DebugHolder* h = nullptr;
  return h;
}

void StopProcessDebug() {
  DebugHolder* h = DebugHolderPtr();
  if (!h) return;
  h->cancel();
  if (h->thread.joinable()) h->thread.join();
}

errs::Error InitDebug(const logger::Logger& log, std::optional<logger::AtomicLevel> level) {
  const debug::Config& cfg = ProcessDebugConfig();
  if (cfg.Addr.empty() || DebugHolderPtr() != nullptr) return {};
  auto lis = net::ListenTCP(cfg.Addr);
  if (!lis) return lis.error();
  auto* h = new DebugHolder();
  std::string addr = (*lis)->Addr();
  h->server = debug::NewServerWithAtomicLevel(log, std::move(*lis), &metrics::Default(), level, {}, cfg);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  h->cancel = cancel;
  h->thread = std::thread([h, log, addr, ctx = ctx] {
    log.Debug("debug server listening on " + addr);
    if (auto err = h->server->Run(ctx)) log.Error("debug server died", {logger::Err(err)});
  });
  DebugHolderPtr() = h;
  // The server lives until the process ends; it is stopped (not closed) on the way out.
  std::atexit(StopProcessDebug);
  return {};
}

metrics::Scope& Mon() { return metrics::Default().ScopeNamed("process"); }

// The finished spans of one trace, as they end.
struct SpanCollector {
  std::mutex mu;  // guards spans
  std::vector<trace::FinishedSpan> spans;
};

errs::Error WriteTraceFile(int fd, const std::string& path, std::span<const trace::FinishedSpan> spans) {
  std::string body = path.ends_with(".json") ? trace::RenderJSON(spans) : trace::RenderSVG(spans);
  errs::Error werr;
  for (size_t off = 0; off < body.size();) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      werr = errs::Newf("write {}: {}", path, std::strerror(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  errs::Error cerr;
  if (::close(fd) != 0) cerr = errs::Newf("close {}: {}", path, std::strerror(errno));
  return errs::Combine({werr, cerr});
}

errs::Error Wrapper(cli::Command& cmd, const std::vector<std::string>& args, const cli::RunE& inner,
                    const ExecOptions& opts) {
  // The command runs as the task "root"; its context is the command's context.
  trace::Task root(context::Background(), Mon(), "root");
  context::Context root_ctx = root.Context();

  auto settings = SettingsWithCustomConfig(cmd, opts.LoadConfig);
  if (!settings) return settings.error();

  // Decode the winning values into the bound records, then the remaining keys into flags.
  std::vector<cfgstruct::Binding> bindings;
  {
    std::lock_guard lock(T().mu);
    bindings = T().configs[&cmd];
  }
  std::set<std::string> unmatched, broken;
  std::vector<std::pair<std::string, Settings::Value>> values;
  for (const auto& key : (*settings)->AllKeys()) {
    auto v = (*settings)->Get(key);
    if (!v) continue;
    values.emplace_back(key, *v);
    cli::Flag* flag = cmd.LookupFlag(key);
    bool from_flag = v->source == Settings::Source::Flag || v->source == Settings::Source::Default;
    bool matched = false;
    for (const auto& b : bindings) {
      cli::Value* field = b.Find(key);
      if (!field) continue;
      matched = true;
      if (from_flag && flag && flag->value.get() == field) continue;  // the flag writes the field itself
      if (field->Set(v->text)) broken.insert(key);
    }
    if (!matched) unmatched.insert(key);
  }
  for (const auto& [key, v] : values) {
    if (!unmatched.contains(key)) continue;
    cli::Flag* flag = cmd.LookupFlag(key);
    if (!flag) flag = StandardFlags().Lookup(key);
    if (!flag) continue;
    unmatched.erase(key);
    if (v.source == Settings::Source::Flag || v.source == Settings::Source::Default) continue;
    if (flag->value->Set(v.text)) {
      broken.insert(key);
    } else {
      flag->changed = v.text != flag->def_value;
    }
  }

  auto built = NewLoggerWithOutputPathsAndAtomicLevel(cmd.Root()->Name(), {LogSettings().Output});
  if (!built) return built.error();
  logger::Logger log = built->log;
  if (opts.LoggerFactory) log = opts.LoggerFactory(log);
  {
    std::lock_guard lock(T().mu);
    T().levels.insert_or_assign(&cmd, built->level);
  }

  if (const std::string& used = (*settings)->ConfigFileUsed(); !used.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(used, ec);
    std::string location = used;
    if (ec) {
      log.Debug("unable to resolve path", {logger::Err(errs::New(ec.message()))});
    } else {
      location = abs.lexically_normal().string();
    }
    log.Info("Configuration loaded", {logger::String("location", location)});
  }

  logger::Logger previous = Log();
  SetLog(log);
  struct EndSteps {
    logger::Logger log, previous;
    std::function<void()> trace_cleanup;
    ~EndSteps() {
      if (trace_cleanup) trace_cleanup();
      SetLog(previous);
      log.Sync();
    }
  } end{log, previous, {}};

  auto ann = cmd.Annotations().find("type");
  bool helper = ann != cmd.Annotations().end() && ann->second == "helper";
  if (!helper) {
    for (const auto& key : unmatched) log.Info("Invalid configuration file key", {logger::String("key", key)});
  }
  for (const auto& key : broken) {
    if (opts.FailOnValueError) return errs::Newf("Invalid configuration file value for key: {}", key);
    log.Info("Invalid configuration file value for key", {logger::String("key", key)});
  }

  if (opts.InitTracing && StartupHooks().init_tracing) {
    cli::Flag* cert = cmd.LookupFlag("identity.cert-path");
    auto [cleanup, err] = StartupHooks().init_tracing(root_ctx, log, cert ? cert->value->String() : "");
    if (err) log.Debug("failed to initialize tracing collector", {logger::Err(err)});
    end.trace_cleanup = cleanup;
  }
  if (opts.InitDefaultDebugServer) {
    std::optional<logger::AtomicLevel> level = built->level;
    if (auto err = InitDebug(log, level)) {
      log.Debug("failed to start debug endpoints", {logger::String("error", err.Text())});
    }
  }
  if (opts.InitProfiler && StartupHooks().profiler) {
    if (auto err = StartupHooks().profiler(log)) log.Warn("failed to init profiler", {logger::Err(err)});
  }

  const std::string& trace_out = TraceOutConfig().TraceOut;
  int trace_fd = -1;
  if (!trace_out.empty()) {
    trace_fd = ::open(trace_out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (trace_fd < 0) return errs::Newf("open {}: {}", trace_out, std::strerror(errno));
  }

  // With a trace file, the run is the root of a new trace whose finished spans are all kept.
  std::optional<trace::Task> run;
  auto collected = std::make_shared<SpanCollector>();
  context::Context run_ctx = root_ctx;
  if (trace_fd >= 0) {
    std::shared_ptr<trace::Trace> tr = trace::Registry::NewTrace();
    tr->ObserveSpans([collected](const trace::Span& span, const errs::Error& e, bool panicked, timeutil::Time fin) {
      std::lock_guard lock(collected->mu);
      collected->spans.push_back(trace::Finished(span, e, panicked, fin));
    });
    run.emplace(root_ctx, Mon(), "run", tr);
    run_ctx = run->Context();
  }
  {
    std::lock_guard lock(T().mu);
    T().contexts.insert_or_assign(&cmd, run_ctx);
  }
  errs::Error err = inner(cmd, args);
  if (run) run->Done(err);
  std::unique_ptr<SignalWatch> watch;
  {
    std::lock_guard lock(T().mu);
    T().contexts.erase(&cmd);
    T().cancels.erase(&cmd);
    if (auto it = T().signals.find(&cmd); it != T().signals.end()) {
      watch = std::move(it->second);
      T().signals.erase(it);
    }
  }
  watch.reset();  // stops catching signals
  if (trace_fd >= 0) {
    std::vector<trace::FinishedSpan> spans;
    {
      std::lock_guard lock(collected->mu);
      spans = collected->spans;
    }
    if (auto werr = WriteTraceFile(trace_fd, trace_out, spans)) log.Error("failed to write svg", {logger::Err(werr)});
  }

  if (err) {
    const std::string& output = LogSettings().Output;
    if (output == "stderr" || output == "stdout") {
      log.Debug("Unrecoverable error", {logger::Err(err)});
      std::FILE* f = output == "stderr" ? stderr : stdout;
      fmt::print(f, "Error: {}\n", err);
      std::fflush(f);
    } else {
      log.Fatal("Unrecoverable error", {logger::Err(err)});
    }
    log.Sync();
    std::exit(1);
  }
  root.Done();
  return {};
}

}  // namespace

std::string Settings::EnvName(std::string_view key) const {
  std::string name = env_prefix_ + "_" + std::string(key);
  for (auto& c : name) {
    if (c == '.' || c == '-') c = '_';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

errs::Error Settings::ReadConfigFile(const std::string& path, bool merge) {
  std::map<std::string, std::string, std::less<>> read;
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (!root.IsNull() && !root.IsMap()) return errs::Newf("While parsing config: {}: not a map of settings", path);
    Flatten(root, "", read);
  } catch (const YAML::Exception& e) {
    return errs::Newf("While parsing config: {}", e.what());
  }
  if (!merge) file_.clear();
  for (auto& [k, v] : read) file_[k] = std::move(v);
  config_file_ = path;
  return {};
}

std::vector<std::string> Settings::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [k, f] : flags_) keys.insert(k);
  for (const auto& [k, v] : file_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

std::optional<Settings::Value> Settings::Get(std::string_view key) const {
  auto fl = flags_.find(key);
  if (fl != flags_.end() && fl->second->changed) return Value{fl->second->value->String(), Source::Flag};
  if (!env_prefix_.empty()) {
    const char* env = std::getenv(EnvName(key).c_str());
    if (env && *env) return Value{env, Source::Env};
  }
  if (auto it = file_.find(key); it != file_.end()) return Value{it->second, Source::File};
  if (fl != flags_.end()) return Value{fl->second->def_value, Source::Default};
  return std::nullopt;
}

Hooks& StartupHooks() {
  static auto* h = new Hooks();
  return *h;
}

cli::FlagSet& StandardFlags() {
  static auto* f = new cli::FlagSet();
  return *f;
}

debug::Config& ProcessDebugConfig() {
  static auto* c = new debug::Config();
  return *c;
}

void InitProcessSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto mode = ModeOption();
    cfgstruct::Bind(StandardFlags(), internal::LogStorage(), {mode, cfgstruct::Prefix("log")});
    cfgstruct::Bind(StandardFlags(), Metrics(), {mode, cfgstruct::Prefix("metrics")});
    cfgstruct::Bind(StandardFlags(), Tracing(), {mode, cfgstruct::Prefix("tracing")});
    // The process-wide debug record follows the build, not the "defaults" flag.
    cfgstruct::Bind(cli::CommandLine(), ProcessDebugConfig(), {cfgstruct::Prefix("debug")});
    cfgstruct::Bind(cli::CommandLine(), TraceOutConfig(), {cfgstruct::Prefix("debug")});
    cfgstruct::Bind(cli::CommandLine(), Profiler(), {cfgstruct::Prefix("debug")});
    // Libraries below the structured logger write plain lines; route them into it.
    stdlog::SetOutput([](std::string_view line) { StdLog(line); });
    if (!StartupHooks().init_tracing) {
      StartupHooks().init_tracing = [](const context::Context& ctx, const logger::Logger& log,
                                       const std::string& cert_path) {
        return InitTracingWithHostname(ctx, log, nullptr, cert_path);
      };
    }
  });
}

MetricsSettings CurrentMetricsSettings() { return Metrics(); }

TracingSettings CurrentTracingSettings() { return Tracing(); }

ProfilerSettings CurrentProfilerSettings() { return Profiler(); }

namespace internal {
void RecordBinding(cli::Command* cmd, cfgstruct::Binding binding) {
  std::lock_guard lock(T().mu);
  T().configs[cmd].push_back(std::move(binding));
}
}  // namespace internal

void InitBeforeExecute(cli::Command& cmd, const ExecOptions& opts) {
  if (cmd.RunFn()) {
    std::fprintf(stderr, "command %s has a run step without an error result\n", cmd.Name().c_str());
    std::abort();
  }
  if (cli::RunE inner = cmd.RunEFn()) {
    cmd.SetRunE([inner, opts](cli::Command& c, const std::vector<std::string>& args) {
      return Wrapper(c, args, inner, opts);
    });
  }
  for (const auto& child : cmd.Commands()) InitBeforeExecute(*child, opts);
}

void ExecArgs(cli::Command& cmd, ExecOptions opts, const std::vector<std::string>& args) {
  InitProcessSettings();
  auto version_cmd = std::make_unique<cli::Command>("version", "output the version's build information, if any");
  version_cmd->Annotations()["type"] = "setup";
  version_cmd->SetRunE([](cli::Command&, const std::vector<std::string>&) {
    fmt::print("{}\n", version::Build().String());
    std::fflush(stdout);
    return errs::Error();
  });
  cmd.AddCommand(std::move(version_cmd));
  if (cmd.Name().empty() && !cfgstruct::Args().empty()) cmd.SetName(cfgstruct::Args()[0]);
  cli::CommandLine().AddFlagSet(StandardFlags());
  InitBeforeExecute(cmd, opts);
  if (cmd.Execute(args)) {
    Log().Sync();
    std::exit(1);
  }
}

void ExecWithCustomOptions(cli::Command& cmd, ExecOptions opts) {
  const auto& all = cfgstruct::Args();
  std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());
  ExecArgs(cmd, std::move(opts), args);
}

void Exec(cli::Command& cmd) {
  ExecWithCustomOptions(cmd, ExecOptions{.InitDefaultDebugServer = true,
                                         .InitTracing = true,
                                         .InitProfiler = true,
                                         .FailOnValueError = false,
                                         .LoadConfig = LoadConfig,
                                         .LoggerFactory = nullptr});
}

std::pair<context::Context, context::CancelFunc> Ctx(cli::Command& cmd) {
  std::lock_guard lock(T().mu);
  auto& t = T();
  if (!t.cancels.contains(&cmd)) {
    context::Context base = context::Background();
    if (auto it = t.contexts.find(&cmd); it != t.contexts.end()) base = it->second;
    auto [ctx, cancel] = context::WithCancel(base);
    t.contexts.insert_or_assign(&cmd, ctx);
    t.cancels.insert_or_assign(&cmd, cancel);
    t.signals[&cmd] = std::make_unique<SignalWatch>(cancel);
  }
  return {t.contexts.at(&cmd), t.cancels.at(&cmd)};
}

std::optional<logger::AtomicLevel> AtomicLevel(cli::Command& cmd) {
  std::lock_guard lock(T().mu);
  auto it = T().levels.find(&cmd);
  if (it == T().levels.end()) return std::nullopt;
  return it->second;
}

errs::Result<Settings*> SettingsWithCustomConfig(cli::Command& cmd, const ConfigLoader& loader) {
  std::lock_guard lock(T().mu);
  auto& t = T();
  if (auto it = t.settings.find(&cmd); it != t.settings.end()) return it->second.get();
  auto s = std::make_unique<Settings>();
  for (cli::Flag* f : cmd.AllFlags()) s->BindFlag(f);
  const char* prefix = std::getenv("QUARN_ENV_PREFIX");
  s->SetEnvPrefix(prefix && *prefix ? prefix : "quarn");
  if (loader) {
    if (auto err = loader(cmd, *s)) return errs::Unexpected(err);
  }
  Settings* out = s.get();
  t.settings[&cmd] = std::move(s);
  return out;
}

errs::Error LoadConfig(cli::Command& cmd, Settings& settings) {
  cli::Flag* flag = cmd.LookupFlag("config-dir");
  if (!flag) return {};
  std::string dir = cfgstruct::ExpandEnv(flag->value->String());
  if (dir.empty()) return {};
  auto ann = cmd.Annotations().find("type");
  bool setup = ann != cmd.Annotations().end() && ann->second == "setup";
  bool first = true;
  for (const char* name : {"config.yaml", "secrets.yaml"}) {
    std::string path = (std::filesystem::path(dir) / name).string();
    if (!FileExists(path)) continue;
    if (auto err = settings.ReadConfigFile(path, !first); err && !setup) return err;
    first = false;
  }
  return {};
}

logger::Logger Log() {
  std::lock_guard lock(g_log_mu);
  return GlobalLog();
}

void SetLog(logger::Logger log) {
  std::lock_guard lock(g_log_mu);
  GlobalLog() = std::move(log);
}

void StdLog(std::string_view message) {
  logger::Logger log = Log();
  if (log.GetCore()) {
    log.Info(message);
  } else {
    fmt::print(stderr, "{}\n", message);
  }
}

}  // namespace process
