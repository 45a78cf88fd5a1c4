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
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/process/telemetry.h"
#include "common/version/version.h"
#include "platform/metrics/metrics.h"
#include "platform/mutex/mutex.h"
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

// What the frame keeps for one command, attached to the command so it ends with the tree. The
// record is made on the tree's thread (by Bind, or when a run starts); mu guards its fields,
// which the run step's own threads may reach through Ctx and AtomicLevel.
struct CommandState final : cli::Attachment {
  mutex::Mutex mu;
  std::vector<cfgstruct::Binding> bindings GUARDED_BY(mu);
  std::unique_ptr<Settings> settings GUARDED_BY(mu);  // merged once, on the first run
  std::optional<logger::AtomicLevel> level GUARDED_BY(mu);
  // While the run step runs: its context, and the cancellable one Ctx made from it.
  std::optional<context::Context> run_ctx GUARDED_BY(mu);
  std::optional<std::pair<context::Context, context::CancelFunc>> cancellable GUARDED_BY(mu);
  std::unique_ptr<SignalWatch> signals GUARDED_BY(mu);  // cancels `cancellable` on a signal
  // On the root: the status the last Exec ends with.
  int exit_status GUARDED_BY(mu) = 0;
};

CommandState& StateOf(cli::Command& cmd) {
  if (auto* s = dynamic_cast<CommandState*>(cmd.GetAttachment())) return *s;
  auto made = std::make_unique<CommandState>();
  CommandState* s = made.get();
  cmd.SetAttachment(std::move(made));
  return *s;
}

void SetExitStatus(cli::Command& cmd, int status) {
  CommandState& root = StateOf(*cmd.Root());
  mutex::Lock lock(root.mu);
  root.exit_status = status;
}

// A configuration file whose presence cannot be checked: the program ends with this bare line
// and status 1, not as a usage error.
const errs::Class kFileCheck("failed to check for file existence");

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

// False when the file is absent; any other failure is an error of kFileCheck.
errs::Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  int e = errno;
  if (e == ENOENT || e == ENOTDIR) return false;
  return errs::Unexpected(kFileCheck.Newf("stat {}: {}", path, std::strerror(e)));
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
  mutex::Mutex mu;
  std::vector<trace::FinishedSpan> spans GUARDED_BY(mu);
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

// The steps of a wrapped run, in the order Wrapper takes them.

// Keys of the merged settings that no record or flag took, and keys whose value did not convert.
struct KeyReport {
  std::set<std::string> unmatched, broken;
};

// Decodes the winning values into the command's bound records, then the keys no record took into
// the command's or the process-wide flags. Right after the merge: "log.*", "debug.*" and
// "tracing.*" arrive this way, and every later step reads them.
KeyReport DecodeSettings(cli::Command& cmd, const Settings& settings) {
  std::vector<cfgstruct::Binding> bindings;
  {
    CommandState& state = StateOf(cmd);
    mutex::Lock lock(state.mu);
    bindings = state.bindings;
  }
  KeyReport report;
  std::vector<std::pair<std::string, Settings::Value>> values;
  for (const auto& key : settings.AllKeys()) {
    auto v = settings.Get(key);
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
      if (field->Set(v->text)) report.broken.insert(key);
    }
    if (!matched) report.unmatched.insert(key);
  }
  for (const auto& [key, v] : values) {
    if (!report.unmatched.contains(key)) continue;
    cli::Flag* flag = cmd.LookupFlag(key);
    if (!flag) flag = StandardFlags().Lookup(key);
    if (!flag) continue;
    report.unmatched.erase(key);
    if (v.source == Settings::Source::Flag || v.source == Settings::Source::Default) continue;
    if (flag->value->Set(v.text)) {
      report.broken.insert(key);
    } else {
      flag->changed = v.text != flag->def_value;
    }
  }
  return report;
}

// Builds the run's logger from the "log.*" settings just decoded (the program's first logger saw
// only defaults) and records its level for AtomicLevel and the debug server.
errs::Result<LoggerResult> RebuildLogger(cli::Command& cmd, const ExecOptions& opts) {
  auto built = NewLoggerWithOutputPathsAndAtomicLevel(cmd.Root()->Name(), {LogSettings().Output});
  if (!built) return errs::Unexpected(built.error());
  if (opts.LoggerFactory) built->log = opts.LoggerFactory(built->log);
  CommandState& state = StateOf(cmd);
  mutex::Lock lock(state.mu);
  state.level = built->level;
  return built;
}

// Names the file the settings came from; on the new logger, so the entry goes where the run's
// log goes.
void LogConfigLocation(const logger::Logger& log, const Settings& settings) {
  const std::string& used = settings.ConfigFileUsed();
  if (used.empty()) return;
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

// The run's logger is the process logger while the run lasts. Whatever way the run ends, the
// tracing started for it stops first (its collectors log through this logger), then the previous
// logger comes back and this one is flushed.
class RunLog {
 public:
  explicit RunLog(logger::Logger log) : log_(std::move(log)), previous_(Log()) { SetLog(log_); }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog() {
    StopTracing();
    SetLog(previous_);
    log_.Sync();
  }
  const logger::Logger& log() const { return log_; }
  void SetTraceCleanup(std::function<void()> cleanup) { trace_cleanup_ = std::move(cleanup); }
  void StopTracing() {
    if (auto cleanup = std::exchange(trace_cleanup_, nullptr)) cleanup();
  }

 private:
  logger::Logger log_, previous_;
  std::function<void()> trace_cleanup_;
};

// Reports keys nothing took (not for helper commands, which see only part of the settings) and
// values that did not convert, which fail the run when the options say so. After the logger is
// in place, so the entries land in the run's log.
errs::Error ReportKeys(cli::Command& cmd, const logger::Logger& log, const KeyReport& keys, const ExecOptions& opts) {
  auto ann = cmd.Annotations().find("type");
  bool helper = ann != cmd.Annotations().end() && ann->second == "helper";
  if (!helper) {
    for (const auto& key : keys.unmatched) log.Info("Invalid configuration file key", {logger::String("key", key)});
  }
  for (const auto& key : keys.broken) {
    if (opts.FailOnValueError) return errs::Newf("Invalid configuration file value for key: {}", key);
    log.Info("Invalid configuration file value for key", {logger::String("key", key)});
  }
  return {};
}

// Tracing, the debug server and the profiler start once their settings are decoded and the
// logger they report to is in place, and before the command runs, so its work is traced and
// visible. None of them failing stops the run.
void StartTracing(cli::Command& cmd, const context::Context& root_ctx, RunLog& run_log) {
  if (!StartupHooks().init_tracing) return;
  cli::Flag* cert = cmd.LookupFlag("identity.cert-path");
  auto [cleanup, err] = StartupHooks().init_tracing(root_ctx, run_log.log(), cert ? cert->value->String() : "");
  if (err) run_log.log().Debug("failed to initialize tracing collector", {logger::Err(err)});
  run_log.SetTraceCleanup(std::move(cleanup));
}

void StartDebugServer(const logger::Logger& log, logger::AtomicLevel level) {
  if (auto err = InitDebug(log, level)) {
    log.Debug("failed to start debug endpoints", {logger::String("error", err.Text())});
  }
}

void StartProfiler(const logger::Logger& log) {
  if (!StartupHooks().profiler) return;
  if (auto err = StartupHooks().profiler(log)) log.Warn("failed to init profiler", {logger::Err(err)});
}

// With "debug.trace-out", the run is the root of a new trace whose finished spans are all kept
// and written to the file once the command has returned. The file is opened before the command
// runs, so a path that cannot be written fails the run before it does any work.
class TraceCapture {
 public:
  static errs::Result<std::unique_ptr<TraceCapture>> Open(const std::string& path, const context::Context& root_ctx) {
    auto capture = std::unique_ptr<TraceCapture>(new TraceCapture(path, root_ctx));
    if (path.empty()) return capture;
    capture->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (capture->fd_ < 0) return errs::Unexpected(errs::Newf("open {}: {}", path, std::strerror(errno)));
    std::shared_ptr<trace::Trace> tr = trace::Registry::NewTrace();
    tr->ObserveSpans([collected = capture->collected_](const trace::Span& span, const errs::Error& e, bool panicked,
                                                       timeutil::Time fin) {
      mutex::Lock lock(collected->mu);
      collected->spans.push_back(trace::Finished(span, e, panicked, fin));
    });
    capture->run_.emplace(root_ctx, Mon(), "run", tr);
    capture->ctx_ = capture->run_->Context();
    return capture;
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  ~TraceCapture() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The context the command runs in.
  const context::Context& Context() const { return ctx_; }
  void EndRun(const errs::Error& err) {
    if (run_) run_->Done(err);
  }
  void Write(const logger::Logger& log) {
    if (fd_ < 0) return;
    std::vector<trace::FinishedSpan> spans;
    {
      mutex::Lock lock(collected_->mu);
      spans = collected_->spans;
    }
    int fd = std::exchange(fd_, -1);
    if (auto werr = WriteTraceFile(fd, path_, spans)) log.Error("failed to write svg", {logger::Err(werr)});
  }

 private:
  TraceCapture(std::string path, context::Context ctx) : path_(std::move(path)), ctx_(std::move(ctx)) {}

  std::string path_;
  int fd_ = -1;
  std::shared_ptr<SpanCollector> collected_ = std::make_shared<SpanCollector>();
  std::optional<trace::Task> run_;
  context::Context ctx_;
};

// The command's context is published for Ctx only while the run step runs. Withdrawing it also
// stops catching signals: a signal after the run takes the system's default action.
void PublishRunContext(cli::Command& cmd, const context::Context& ctx) {
  CommandState& state = StateOf(cmd);
  mutex::Lock lock(state.mu);
  state.run_ctx = ctx;
}

void WithdrawRunContext(cli::Command& cmd) {
  std::unique_ptr<SignalWatch> watch;
  {
    CommandState& state = StateOf(cmd);
    mutex::Lock lock(state.mu);
    state.run_ctx.reset();
    state.cancellable.reset();
    watch = std::move(state.signals);
  }
  watch.reset();  // joins the watch thread, outside the lock
}

// A failed run step is written once, here: as "Error: <text>" on a terminal-like output, else as
// a fatal entry. The status goes to the root for Exec to return; the run step returns no error,
// so the command tree prints nothing more.
void ReportFailure(cli::Command& cmd, const logger::Logger& log, const errs::Error& err) {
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
  SetExitStatus(cmd, 1);
}

// Runs one command's run step inside the frame. Errors before the command runs go back to the
// command tree, which prints them with the usage; a failed file check and the run step's own
// failure are written here and end the run with status 1.
errs::Error Wrapper(cli::Command& cmd, const std::vector<std::string>& args, const cli::RunE& inner,
                    const ExecOptions& opts) {
  // The command runs as the task "root"; its context is the command's context.
  trace::Task root(context::Background(), Mon(), "root");

  auto settings = SettingsWithCustomConfig(cmd, opts.LoadConfig);
  if (!settings) {
    if (!kFileCheck.Has(settings.error())) return settings.error();
    fmt::print(stderr, "{}\n", settings.error());
    std::fflush(stderr);
    SetExitStatus(cmd, 1);
    return {};
  }
  KeyReport keys = DecodeSettings(cmd, **settings);
  auto built = RebuildLogger(cmd, opts);
  if (!built) return built.error();
  LogConfigLocation(built->log, **settings);
  RunLog run_log(built->log);
  const logger::Logger& log = run_log.log();
  if (auto err = ReportKeys(cmd, log, keys, opts)) return err;

  if (opts.InitTracing) StartTracing(cmd, root.Context(), run_log);
  if (opts.InitDefaultDebugServer) StartDebugServer(log, built->level);
  if (opts.InitProfiler) StartProfiler(log);

  auto capture = TraceCapture::Open(TraceOutConfig().TraceOut, root.Context());
  if (!capture) return capture.error();
  PublishRunContext(cmd, (*capture)->Context());
  errs::Error err = inner(cmd, args);
  (*capture)->EndRun(err);
  WithdrawRunContext(cmd);
  (*capture)->Write(log);

  if (err) {
    // The failed run's spans go out before the report, which stays the last thing written.
    root.Done(err);
    run_log.StopTracing();
    ReportFailure(cmd, log, err);
    return {};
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
  CommandState& state = StateOf(*cmd);
  mutex::Lock lock(state.mu);
  state.bindings.push_back(std::move(binding));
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

int ExecArgs(cli::Command& cmd, ExecOptions opts, const std::vector<std::string>& args) {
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
  SetExitStatus(cmd, 0);
  if (cmd.Execute(args)) {
    Log().Sync();
    return 1;
  }
  CommandState& root = StateOf(*cmd.Root());
  mutex::Lock lock(root.mu);
  return root.exit_status;
}

int ExecWithCustomOptions(cli::Command& cmd, ExecOptions opts) {
  const auto& all = cfgstruct::Args();
  std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());
  return ExecArgs(cmd, std::move(opts), args);
}

int Exec(cli::Command& cmd) {
  return ExecWithCustomOptions(cmd, ExecOptions{.InitDefaultDebugServer = true,
                                                .InitTracing = true,
                                                .InitProfiler = true,
                                                .FailOnValueError = false,
                                                .LoadConfig = LoadConfig,
                                                .LoggerFactory = nullptr});
}

std::pair<context::Context, context::CancelFunc> Ctx(cli::Command& cmd) {
  CommandState& state = StateOf(cmd);
  mutex::Lock lock(state.mu);
  if (!state.cancellable) {
    state.cancellable = context::WithCancel(state.run_ctx.value_or(context::Background()));
    state.signals = std::make_unique<SignalWatch>(state.cancellable->second);
  }
  return *state.cancellable;
}

std::optional<logger::AtomicLevel> AtomicLevel(cli::Command& cmd) {
  CommandState& state = StateOf(cmd);
  mutex::Lock lock(state.mu);
  return state.level;
}

errs::Result<Settings*> SettingsWithCustomConfig(cli::Command& cmd, const ConfigLoader& loader) {
  CommandState& state = StateOf(cmd);
  {
    mutex::Lock lock(state.mu);
    if (state.settings) return state.settings.get();
  }
  auto s = std::make_unique<Settings>();
  for (cli::Flag* f : cmd.AllFlags()) s->BindFlag(f);
  const char* prefix = std::getenv("QUARN_ENV_PREFIX");
  s->SetEnvPrefix(prefix && *prefix ? prefix : "quarn");
  // The loader reads files: not under the lock.
  if (loader) {
    if (auto err = loader(cmd, *s)) return errs::Unexpected(err);
  }
  mutex::Lock lock(state.mu);
  if (!state.settings) state.settings = std::move(s);
  return state.settings.get();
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
    auto exists = FileExists(path);
    if (!exists) return exists.error();
    if (!*exists) continue;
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
