/*
 * Drives whole command trees through ExecArgs and checks what a program would observe: decoded
 * settings, return status, standard error, log entries, trace files and the debug server's reply.
 * A harness writes no files itself; each test fills a temporary configuration directory, builds a
 * command on it, and reads the bound record and the captured log after the run. Later tests leave
 * the command tree out and compare encoder lines byte for byte, then build loggers from the log
 * settings and read back their files. Flags, log settings, debug settings and environment
 * variables are shared by the whole process, so tests set what they depend on and undo changes
 * that would reach the next one.
 */
#include "common/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/process/gcloudlogging/gcloudlogging.h"
#include "common/process/logging.h"
#include "platform/metrics/metrics.h"
#include "platform/trace/trace.h"
#include "testutil/tempdir.h"

namespace process {
namespace {

namespace fs = std::filesystem;

// Collects entries as "LEVEL message key=value ...".
class Capture : public logger::Core {
 public:
  // Accepts every level, so debug entries are collected whatever log level a test configures.
  bool Enabled(logger::Level) const override { return true; }
  // Context fields come before the call's own fields, each after one space, as in "info Invalid
  // configuration file key key=typo-key".
  void Write(const logger::Entry& e, std::span<const logger::Field> ctx, std::span<const logger::Field> fields) override {
    std::string line = std::string(logger::LevelName(e.level)) + " " + std::string(e.message);
    for (auto part : {ctx, fields}) {
      for (const auto& f : part) line += " " + f.key + "=" + logger::FieldText(f.value);
    }
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  // Matches a whole collected line, fields included; a message without its fields is not found.
  bool Has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Guards lines. StartsProcessDebugServer locks it directly to scan the entries while the command
  // is still running.
  std::mutex mu;
  std::vector<std::string> lines;
};

// Bound record whose field names become dashed keys: FromEnv is "from-env" in a file and
// QUARN_FROM_ENV in the environment. Each From field is named after the strongest source that
// PrecedenceTable sets for it.
struct Record {
  std::string OnlyDefault, FromConfig, FromSecrets, FromEnv, FromFlag;
  std::vector<std::string> List;
  timeutil::Duration RetryAfter{};
  struct Nested {
    std::string Value;
    void Describe(cfgstruct::Fields& f) { f.Field("Value", Value, {.def = "d"}); }
  } Nest;
  void Describe(cfgstruct::Fields& f) {
    // The first element spells out std::pair so that the list's element type can be deduced; the
    // braced ones after it convert to that type.
    for (auto [name, field] : {std::pair{"OnlyDefault", &OnlyDefault}, {"FromConfig", &FromConfig},
                               {"FromSecrets", &FromSecrets}, {"FromEnv", &FromEnv}, {"FromFlag", &FromFlag}}) {
      f.Field(name, *field, {.help = "a value", .def = "d"});
    }
    f.Field("List", List, {.def = "x,y"});
    f.Field("RetryAfter", RetryAfter, {.help = "retry", .def = "1h"});
    // The nested record's fields take its name as a prefix, so its Value is set by "value" under
    // "nest" in the YAML file.
    f.Field("Nest", Nest);
  }
};

using testutil::TempDir;

// One command with its bound record, its configuration directory flag and a capturing logger. The
// run step holds a pointer to the harness, so a harness must stay where it was built for as long
// as its command can run.
struct Harness {
  std::unique_ptr<cli::Command> cmd = std::make_unique<cli::Command>("proctest", "test command");
  Record rec;
  std::string config_dir;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  bool ran = false;
  std::function<errs::Error()> body = [] { return errs::Error(); };

  explicit Harness(const std::string& dir) {
    // Has to come first: the arguments are needed before the command line is parsed, when the
    // flags below are set up and bound.
    cfgstruct::SetArgs({"proctest", "--config-dir=" + dir});
    cfgstruct::SetupFlag(logger::Nop(), *cmd, &config_dir, "config-dir", "", "configuration directory");
    Bind(*cmd, rec, {cfgstruct::UseReleaseDefaults()});
    cmd->SetRunE([this](cli::Command&, const std::vector<std::string>&) {
      ran = true;
      return body();
    });
  }
  // The status the program's main would return.
  int Run(const std::vector<std::string>& args) {
    // The process-wide flags outlive one run; start each run as a fresh process would.
    for (cli::Flag* f : StandardFlags().All()) f->changed = false;
    // The debug server, tracing and profiler options stay off by default, so a run starts only
    // what the test is about.
    ExecOptions o;
    o.LoadConfig = LoadConfig;
    auto cap = capture;
    // Drops the logger the frame built and puts the capture in its place. The lambda shares
    // ownership, so the capture stays alive for loggers that outlast the harness.
    o.LoggerFactory = [cap](logger::Logger) { return logger::Logger(cap); };
    return ExecArgs(*cmd, o, args);
  }
};

TEST(Exec, PrecedenceTable) {
  TempDir dir;
  // Each stronger source overrides one key fewer, so the final value names the winner. The key
  // from-flag is "c" here, "s" in secrets.yaml, "e" in the environment and "f" on the command
  // line, and must end as "f"; from-config is set only here and stays "c". The last two keys are
  // wrong on purpose: one is unknown, one is not a duration.
  dir.Write("config.yaml",
            "from-config: c\nfrom-secrets: c\nfrom-env: c\nfrom-flag: c\nnest:\n  value: nested\n"
            "list: [a, b]\nlog:\n  level: warn\ntypo-key: 1\nretry-after: abc\n");
  dir.Write("secrets.yaml", "from-secrets: s\nfrom-env: s\nfrom-flag: s\n");
  setenv("QUARN_FROM_ENV", "e", 1);
  setenv("QUARN_FROM_FLAG", "e", 1);
  setenv("QUARN_ONLY_DEFAULT", "", 1);  // empty counts as unset
  // A prefix inherited from the caller's environment would make the QUARN_ variables above go
  // unread.
  unsetenv("QUARN_ENV_PREFIX");
  Harness h(dir.path());
  h.Run({"--config-dir=" + dir.path(), "--from-flag=f"});
  ASSERT_TRUE(h.ran);

  // Holds references into the record, so the comparison reads the fields themselves and a mismatch
  // prints the decoded text.
  struct Case {
    const std::string& got;
    const char* want;
  } cases[] = {{h.rec.OnlyDefault, "d"}, {h.rec.FromConfig, "c"}, {h.rec.FromSecrets, "s"},
               {h.rec.FromEnv, "e"},     {h.rec.FromFlag, "f"},   {h.rec.Nest.Value, "nested"}};
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The list from the file replaces the default "x,y" instead of being appended to it.
  EXPECT_EQ(h.rec.List, (std::vector<std::string>{"a", "b"}));
  // A process-wide key from the file reaches its flag.
  EXPECT_EQ(LogSettings().Level.level, logger::Level::Warn);
  // An unconvertible value keeps the default; a misspelt key is reported.
  EXPECT_EQ(h.rec.RetryAfter, timeutil::kHour);
  // Both bad keys are only logged; the run step has still run, as asserted above.
  EXPECT_TRUE(h.capture->Has("info Invalid configuration file key key=typo-key")) << h.capture->lines.size();
  EXPECT_TRUE(h.capture->Has("info Invalid configuration file value for key key=retry-after"));
  // With both files present, the location looked for is that of secrets.yaml, which is merged over
  // config.yaml.
  EXPECT_TRUE(h.capture->Has("info Configuration loaded location=" + (fs::path(dir.path()) / "secrets.yaml").string()));
  // Later tests run in the same process and would otherwise read these values.
  unsetenv("QUARN_FROM_ENV");
  unsetenv("QUARN_FROM_FLAG");
  unsetenv("QUARN_ONLY_DEFAULT");
}

TEST(Exec, LogLevelEnvAndFlagWin) {
  TempDir dir;
  // Written as one dotted key, where PrecedenceTable nests "level" under "log"; both forms must
  // reach the same flag.
  dir.Write("config.yaml", "log.level: warn\n");
  setenv("MYAPP_LOG_LEVEL", "error", 1);
  // The prefix is given in lower case, yet the variable read is MYAPP_LOG_LEVEL, because names are
  // put in upper case.
  setenv("QUARN_ENV_PREFIX", "myapp", 1);
  {
    Harness h(dir.path());
    h.Run({"--config-dir=" + dir.path()});
    EXPECT_EQ(LogSettings().Level.level, logger::Level::Error);
    // The dotted key belongs to a process-wide flag and not to the record, and must still count as
    // known.
    EXPECT_FALSE(h.capture->Has("info Invalid configuration file key key=log.level"));
  }
  {
    Harness h(dir.path());
    // All three sources now disagree: warn in the file, error in the environment, debug on the
    // flag. The flag wins.
    h.Run({"--config-dir=" + dir.path(), "--log.level=debug"});
    EXPECT_EQ(LogSettings().Level.level, logger::Level::Debug);
  }
  setenv("QUARN_ENV_PREFIX", "", 1);  // empty: the default prefix
  // MYAPP_LOG_LEVEL still says "error", so a result of Info proves that the default prefix was
  // used.
  setenv("QUARN_LOG_LEVEL", "info", 1);
  {
    Harness h(dir.path());
    h.Run({"--config-dir=" + dir.path()});
    EXPECT_EQ(LogSettings().Level.level, logger::Level::Info);
  }
  unsetenv("MYAPP_LOG_LEVEL");
  unsetenv("QUARN_ENV_PREFIX");
  unsetenv("QUARN_LOG_LEVEL");
}

// Missing configuration files are no error: the command runs on its defaults, and nothing is
// reported as loaded.
TEST(Exec, NoFilesNoLoadedEntry) {
  TempDir dir;
  Harness h(dir.path());
  h.Run({"--config-dir=" + dir.path()});
  ASSERT_TRUE(h.ran);
  for (const auto& l : h.capture->lines) EXPECT_FALSE(l.starts_with("info Configuration loaded")) << l;
}

// The statement runs in a child process, where std::exit stands in for a main that returns the
// status. The pattern is searched for in the child's standard error.
TEST(ExecDeathTest, FailingCommandExitsWithErrorLine) {
  TempDir dir;
  EXPECT_EXIT(
      {
        Harness h(dir.path());
        h.body = [] { return errs::New("failed to load identity: boom"); };
        std::exit(h.Run({"--config-dir=" + dir.path()}));
      },
      testing::ExitedWithCode(1), "Error: failed to load identity: boom\n");
}

// The unclosed list is a syntax error, which stops the run, unlike the unknown key and the
// unconvertible value in PrecedenceTable, which are only logged.
TEST(ExecDeathTest, BrokenConfigFileFails) {
  TempDir dir;
  dir.Write("config.yaml", "a: [unclosed\n");
  EXPECT_EXIT(
      {
        Harness h(dir.path());
        std::exit(h.Run({"--config-dir=" + dir.path()}));
      },
      testing::ExitedWithCode(1), "Error: While parsing config: ");
}

// The library never ends the process: a failed run step and a configuration file that cannot
// be checked are written out as before and come back as the status main returns; the run's end
// steps still run (the process logger is the one from before the run again).
TEST(Exec, FailuresReturnTheStatus) {
  TempDir dir;
  // The check must fail for a reason other than a missing file, since missing files are accepted;
  // a path component that is too long does that without depending on permissions.
  const std::string unstattable = dir.path() + "/" + std::string(300, 'x');  // past NAME_MAX
  struct Case {
    const char* name;
    std::string config_dir;
    bool fail_body;
    std::string want_stderr;
    bool want_ran;
  } cases[] = {
      {"run step fails", dir.path(), true, "Error: failed to load identity: boom\n", true},
      {"file check fails", unstattable, false,
       "failed to check for file existence: stat " + unstattable + "/config.yaml: File name too long\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.config_dir);
    if (c.fail_body) h.body = [] { return errs::New("failed to load identity: boom"); };
    // Comparing cores rather than loggers shows that the very same logger is installed again after
    // the run.
    std::shared_ptr<logger::Core> before = Log().GetCore();
    testing::internal::CaptureStderr();
    int status = h.Run({"--config-dir=" + c.config_dir});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    // The comparison can be exact because log entries go to the capture, leaving only the failure
    // text on standard error.
    EXPECT_EQ(err, c.want_stderr);
    EXPECT_EQ(h.ran, c.want_ran);
    EXPECT_EQ(Log().GetCore(), before);
  }
  // A fresh command in the same process still succeeds, so the failed runs have left nothing
  // behind that blocks it.
  Harness ok(dir.path());
  EXPECT_EQ(ok.Run({"--config-dir=" + dir.path()}), 0);
  EXPECT_TRUE(ok.ran);
}

// What the frame knows of a command ends with the command: a new command built where an old one
// was (same address) gets its own settings and decodes into its own record.
TEST(Exec, StateEndsWithItsCommand) {
  TempDir first, second;
  first.Write("config.yaml", "from-config: one\n");
  second.Write("config.yaml", "from-config: two\n");
  // Raw storage reused for both commands guarantees the same address. If state were looked up by
  // address and outlived its command, the second run would decode into the first record and
  // rec.FromConfig would not become "two".
  alignas(cli::Command) unsigned char storage[sizeof(cli::Command)];
  auto capture = std::make_shared<Capture>();
  for (auto [dir, want] : {std::pair{&first, "one"}, std::pair{&second, "two"}}) {
    Record rec;
    std::string config_dir;
    auto* cmd = new (storage) cli::Command("proctest", "test command");
    cfgstruct::SetArgs({"proctest", "--config-dir=" + dir->path()});
    cfgstruct::SetupFlag(logger::Nop(), *cmd, &config_dir, "config-dir", "", "configuration directory");
    Bind(*cmd, rec, {cfgstruct::UseReleaseDefaults()});
    cmd->SetRunE([](cli::Command&, const std::vector<std::string>&) { return errs::Error(); });
    ExecOptions o;
    o.LoadConfig = LoadConfig;
    o.LoggerFactory = [capture](logger::Logger) { return logger::Logger(capture); };
    EXPECT_EQ(ExecArgs(*cmd, o, {"--config-dir=" + dir->path()}), 0);
    EXPECT_EQ(rec.FromConfig, want);
    // Placement new needs an explicit destructor call. It must come before the storage is reused,
    // and before rec and config_dir, which the command's flags are bound to, go out of scope.
    cmd->~Command();
  }
}

// Uses the same file that makes BrokenConfigFileFails fail; the version command has to work in
// spite of it and must not reach the run step.
TEST(Exec, VersionCommandIgnoresBrokenConfig) {
  TempDir dir;
  dir.Write("config.yaml", "a: [unclosed\n");
  Harness h(dir.path());
  testing::internal::CaptureStdout();
  h.Run({"version", "--config-dir=" + dir.path()});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(h.ran);
  // Which first line is printed depends on how the test program was built, so either is accepted.
  EXPECT_TRUE(out.starts_with("Development build\n") || out.starts_with("Release build\n")) << out;
  EXPECT_TRUE(out.ends_with("\n\n"));
}

// Runs in the death test's child process. Each exit status names the step that failed: 3 if the
// context did not end within five seconds, 4 if the signal was not logged, 5 if the second signal
// did not kill the process.
void SignalBody(const std::string& dir) {
  Harness h(dir);
  cli::Command* cmd = h.cmd.get();
  h.body = [&h, cmd] {
    auto [ctx, cancel] = Ctx(*cmd);
    ::raise(SIGINT);
    if (!ctx.WaitFor(std::chrono::seconds(5))) std::_Exit(3);
    // Checked once, without waiting, so the entry has to be written before the context is
    // cancelled.
    if (!h.capture->Has("info Got a signal from the OS: \"interrupt\"")) std::_Exit(4);
    ::raise(SIGINT);  // no longer caught
    // Reached only if the second signal did not end the process at once; the wait leaves time for
    // a late delivery.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(5);
    // Never reached, but without it the lambda would return void and could not be assigned to
    // body.
    return errs::Error();
  };
  h.Run({"--config-dir=" + dir});
}

TEST(ExecDeathTest, FirstSignalCancelsSecondKills) {
  TempDir dir;
  // Only death by the signal itself passes; an ordinary exit with any status fails.
  EXPECT_EXIT(SignalBody(dir.path()), testing::KilledBySignal(SIGINT), "");
}

// The command runs as the task "root"; with a trace file, as the root "run" of a new trace
// whose finished spans (tasks started under the command's context among them) are written to
// the file: JSON for ".json", an SVG timeline otherwise.
TEST(Exec, RootTaskAndTraceOut) {
  TempDir dir;
  // One harness per run: each run of a harness wraps its run step once more.
  std::string seen_func;
  auto run = [&](const std::string& trace_out) {
    Harness h(dir.path());
    h.body = [&] {
      auto [ctx, cancel] = Ctx(*h.cmd);
      auto span = trace::SpanFromContext(ctx);
      seen_func = span ? span->Func() : "";
      // Started under the command's context, so it becomes a child of the run's span, named
      // "proctest.step" from scope and task.
      trace::Task step(ctx, metrics::Default().ScopeNamed("proctest"), "step");
      // The error ends only this task; the run step itself returns success, so the error must show
      // up on the child span alone.
      step.Done(errs::New("step failed"));
      return errs::Error();
    };
    h.Run({"--config-dir=" + dir.path(), "--debug.trace-out=" + trace_out});
  };
  // Run clears only the flag's changed mark, not its value. The destructor runs once more with an
  // empty path, even when an assertion returns early, so later tests do not write traces into a
  // deleted directory.
  struct Reset {  // the flag outlives the run
    std::function<void(const std::string&)> run;
    ~Reset() { run(""); }
  } reset{run};

  run("");
  EXPECT_EQ(seen_func, "process.root");

  std::string json_path = dir.path() + "/trace.json";
  run(json_path);
  EXPECT_EQ(seen_func, "process.run");
  // Read as soon as the run returns, so the trace file has to be complete by then.
  std::ifstream json_in(json_path);
  std::string json((std::istreambuf_iterator<char>(json_in)), std::istreambuf_iterator<char>());
  auto spans = nlohmann::json::parse(json);
  // Stops the test here on a wrong count, since the checks below index both spans.
  ASSERT_EQ(spans.size(), 2u) << spans.dump();
  EXPECT_EQ(spans[0]["func"], "process.run");
  EXPECT_FALSE(spans[0].contains("parent_id"));
  EXPECT_EQ(spans[1]["func"], "proctest.step");
  EXPECT_EQ(spans[1]["parent_id"], spans[0]["id"]);
  EXPECT_EQ(spans[1]["error"], "step failed");
  EXPECT_EQ(spans[1]["trace_id"], spans[0]["trace_id"]);
  // The root's time span must enclose its child's: it starts no later and finishes no earlier.
  EXPECT_LE(spans[0]["start"].get<int64_t>(), spans[1]["start"].get<int64_t>());
  EXPECT_GE(spans[0]["finish"].get<int64_t>(), spans[1]["finish"].get<int64_t>());

  std::string svg_path = dir.path() + "/trace.svg";
  run(svg_path);
  std::ifstream in(svg_path);
  std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(svg.starts_with("<svg ")) << svg;
  EXPECT_NE(svg.find(">process.run "), std::string::npos) << svg;
  EXPECT_NE(svg.find(">proctest.step "), std::string::npos) << svg;
  EXPECT_NE(svg.find("step failed"), std::string::npos) << svg;
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '\n'), 4) << svg;  // header, two bars, end
}

TEST(Exec, StartsProcessDebugServer) {
  TempDir dir;
  Harness h(dir.path());
  // Port 0 lets the system pick a free port, so the real address has to be learned from the log.
  ProcessDebugConfig().Addr = "127.0.0.1:0";
  std::string addr;
  h.body = [&h, &addr] {
    // Polls up to 200 times, 5 ms apart, for about a second. The lock is taken after the sleep, so
    // the server can log its address in between.
    for (int i = 0; i < 200 && addr.empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(h.capture->mu);
      for (const auto& l : h.capture->lines) {
        // The prefix is 32 characters long: the level name "debug" and a space, then the message
        // up to the address.
        if (l.starts_with("debug debug server listening on ")) addr = l.substr(32);
      }
    }
    return errs::Error();
  };
  // Set up by hand because Harness::Run leaves the debug server off.
  ExecOptions o;
  o.InitDefaultDebugServer = true;
  o.LoadConfig = LoadConfig;
  auto cap = h.capture;
  o.LoggerFactory = [cap](logger::Logger) { return logger::Logger(cap); };
  ASSERT_EQ(ExecArgs(*h.cmd, o, {"--config-dir=" + dir.path()}), 0);
  ASSERT_FALSE(addr.empty());
  // The run has already returned, so this also shows that the server belongs to the process and
  // not to the command.
  auto c = net::DialTCP(addr);
  ASSERT_TRUE(c);
  // Asking for the connection to be closed lets the read loop below end after one response.
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  std::string all;
  uint8_t buf[1024];
  while (auto n = (*c)->Read(buf)) all.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK")) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\nOK\n")) << all;
}

// Fixed entries for byte-exact encoder lines.
logger::Entry FixedEntry(logger::Level level, std::string_view name, std::string_view msg) {
  using namespace std::chrono;
  // This instant is 2023-11-14 22:13:20.123 UTC. The encoders show it differently: JSON and
  // console drop the milliseconds, pretty prints only the time of day, and gcloudlogging splits it
  // into seconds and 123000000 nanoseconds.
  return logger::Entry{level, system_clock::time_point(seconds(1700000000) + milliseconds(123)), name, msg,
                       std::source_location::current()};
}

class EncoderLines : public testing::Test {
 protected:
  void SetUp() override {
    // Fixes the zone so that the printed hours do not depend on the machine; tzset makes the
    // change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    RegisterLogEncoders();
  }
  std::string Encode(std::string_view encoding, const logenc::EncoderConfig& cfg, const logger::Entry& e,
                     std::vector<logger::Field> ctx, std::vector<logger::Field> fields, bool caller = false) {
    auto enc = logenc::NewEncoder(encoding, cfg);
    EXPECT_TRUE(enc);
    std::string out;
    (*enc)->EncodeEntry(e, logenc::EntryExtras{caller, {}}, ctx, fields, &out);
    return out;
  }
  // Every part of an entry has a key here, since an empty key drops that part. The call site and
  // stack keys do not show up in the expected lines because no test using this configuration asks
  // for them.
  static logenc::EncoderConfig Standard() {
    logenc::EncoderConfig c;
    c.message_key = "M";
    c.level_key = "L";
    c.time_key = "T";
    c.name_key = "N";
    c.caller_key = "C";
    c.stacktrace_key = "S";
    c.encode_level = logenc::CapitalLevel;
    return c;
  }
};

TEST_F(EncoderLines, JSONAndConsole) {
  auto e = FixedEntry(logger::Level::Info, "server", "Version info");
  // Context fields precede the call's fields, quotes and newlines are escaped, a duration is
  // written as text and an error goes under "error".
  EXPECT_EQ(Encode("json", Standard(), e, {logger::String("ctx", "x")},
                   {logger::Int("count", 3), logger::String("q", "a\"b\n"), logger::Duration("d", timeutil::kHour),
                    logger::Bool("ok", true), logger::Err(errs::New("bad"))}),
            "{\"L\":\"INFO\",\"T\":\"2023-11-14T22:13:20Z\",\"N\":\"server\",\"M\":\"Version info\",\"ctx\":\"x\","
            "\"count\":3,\"q\":\"a\\\"b\\n\",\"d\":\"1h0m0s\",\"ok\":true,\"error\":\"bad\"}\n");
  // Columns are separated by tabs, and the fields follow as one JSON object with a space after
  // each colon and comma.
  EXPECT_EQ(Encode("console", Standard(), e, {}, {logger::Int("count", 3), logger::String("s", "v")}),
            "2023-11-14T22:13:20Z\tINFO\tserver\tVersion info\t{\"count\": 3, \"s\": \"v\"}\n");
  auto notime = Standard();
  // With no time key, no logger name and no fields, their columns vanish completely, leaving no
  // stray tabs.
  notime.time_key = "";
  EXPECT_EQ(Encode("console", notime, FixedEntry(logger::Level::Warn, "", "m"), {}, {}), "WARN\tm\n");
}

TEST_F(EncoderLines, Pretty) {
  auto e = FixedEntry(logger::Level::Info, "servers", "started");
  // This encoder leaves out both the logger name and the context fields. Each field gets its own
  // indented line, and the later lines of a multi-line value are indented as well.
  EXPECT_EQ(Encode("pretty", Standard(), e, {logger::String("ignored", "ctx")},
                   {logger::String("items", "[debug server]"), logger::String("b", "line1\nline2")}),
            "22:13:20.123\t\x1b[34mINFO\x1b[0m\tstarted\n\titems: [debug server]\n\tb: line1\n\tline2\n");
  static const errs::Class kCls("cls");  // classes are static objects: errors point at them
  auto err = kCls.New("broken");
  auto dev = Standard();
  EXPECT_EQ(Encode("pretty", dev, FixedEntry(logger::Level::Error, "", "x"), {}, {logger::Err(err)}),
            "22:13:20.123\t\x1b[31mERROR\x1b[0m\tx\n\terror: cls: broken\n");
  // Development mode adds a verbose form after the plain error; only the beginning is compared, as
  // the verbose text is not fixed here.
  dev.development = true;
  std::string verbose = Encode("pretty", dev, FixedEntry(logger::Level::Debug, "", "x"), {}, {logger::Err(err)});
  EXPECT_TRUE(verbose.starts_with("22:13:20.123\t\x1b[32mDEBUG\x1b[0m\tx\n\terror: cls: broken\n\terrorVerbose: "))
      << verbose;
}

TEST_F(EncoderLines, GCloud) {
  auto cfg = gcloudlogging::NewEncoderConfig();
  auto e = FixedEntry(logger::Level::Warn, "server", "Version info");
  // The call's string field and the logger name land in the labels object, while the integer and
  // the context's string stay at the top level.
  EXPECT_EQ(Encode("gcloudlogging", cfg, e, {logger::String("child", "top")},
                   {logger::Int("count", 3), logger::String("placement", "7")}),
            "{\"severity\":\"WARNING\",\"message\":\"Version info\",\"child\":\"top\",\"count\":3,"
            "\"logging.googleapis.com/labels\":{\"placement\":\"7\",\"name\":\"server\"},"
            "\"timestamp\":{\"seconds\":1700000000,\"nanos\":123000000}}\n");
  // The labels object is written even when it has nothing in it.
  EXPECT_EQ(Encode("gcloudlogging", cfg, FixedEntry(logger::Level::Fatal, "", "m"), {}, {}),
            "{\"severity\":\"EMERGENCY\",\"message\":\"m\",\"logging.googleapis.com/labels\":{},"
            "\"timestamp\":{\"seconds\":1700000000,\"nanos\":123000000}}\n");
  std::string with_caller = Encode("gcloudlogging", cfg, e, {}, {}, true);
  EXPECT_NE(with_caller.find("\"logging.googleapis.com/sourceLocation\":{\"file\":\""), std::string::npos);
  EXPECT_NE(with_caller.find("\"line\":\""), std::string::npos);
}

// Logs one entry through a logger; its call site is the code of this function.
[[gnu::noinline]] void LogHere(const logger::Logger& log, int* line) {
  *line = __LINE__ + 1;
  log.Warn("here", {logger::String("k", "v")});
}

// A logger built for "gcloudlogging" with call sites on writes the call site's file, its line as
// text, and its program counter as decimal text under "function".
TEST(Logger, GCloudSourceLocation) {
  TempDir dir;
  std::string path = dir.path() + "/out.log";
  // These settings are read while the logger is built, so they are put back right after that,
  // before the assertion can leave the test.
  LogSettings().Encoding = "gcloudlogging";
  LogSettings().Caller = true;
  auto built = NewLoggerWithOutputPathsAndAtomicLevel("workq", {path});
  LogSettings().Encoding = "";
  LogSettings().Caller = false;
  ASSERT_TRUE(built) << built.error().Text();
  int line = 0;
  // Sets line to that of the Warn call, which therefore has to stay directly below the assignment
  // in LogHere.
  LogHere(built->log, &line);
  built->log.Sync();
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing the whole file as one document also requires that exactly one entry was written.
  auto j = nlohmann::json::parse(all);
  const auto& loc = j.at("logging.googleapis.com/sourceLocation");
  EXPECT_TRUE(loc.at("file").get<std::string>().ends_with("process_test.cc")) << all;
  EXPECT_EQ(loc.at("line"), std::to_string(line)) << all;
  std::string function = loc.at("function").get<std::string>();
  ASSERT_FALSE(function.empty());
  EXPECT_EQ(function.find_first_not_of("0123456789"), std::string::npos) << all;
  uint64_t pc = std::stoull(function);
  // Keeping LogHere from being inlined gives it code of its own, so the recorded counter must lie
  // a little past this address; 4096 bytes is a generous bound for so small a function.
  auto start = reinterpret_cast<uintptr_t>(&LogHere);
  EXPECT_GT(pc, start) << all;
  EXPECT_LT(pc, start + 4096) << all;  // inside LogHere, not in the logger
}

TEST(Logger, BuildsFromSettings) {
  TempDir dir;
  std::string path = dir.path() + "/out.log";
  setenv("QUARN_LOG_NOTIME", "1", 1);
  LogSettings().Encoding = "";
  // Set directly because earlier tests leave the level at whatever their last run decoded.
  LogSettings().Level.level = logger::Level::Info;
  auto built = NewLoggerWithOutputPathsAndAtomicLevel("workq", {path});
  ASSERT_TRUE(built);
  built->log.Debug("hidden");
  built->log.Named("servers").Info("started", {logger::Int("n", 2)});
  // Changes the logger already built: the first debug entry was dropped, the next one must appear.
  built->level.Set(logger::Level::Debug);
  built->log.Debug("now shown");
  built->log.Sync();
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string prefix = LogSettings().Caller ? "" : "";
  // Name and message are checked separately, so a call site written between them does not matter.
  EXPECT_NE(all.find("INFO\tservers\t"), std::string::npos) << all;
  EXPECT_NE(all.find("started\t{\"n\": 2}\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  EXPECT_NE(all.find("now shown"), std::string::npos);
  EXPECT_TRUE(all.starts_with("INFO")) << all;  // no time
  unsetenv("QUARN_LOG_NOTIME");

  LogSettings().Encoding = "nope";
  EXPECT_FALSE(NewLoggerWithOutputPathsAndAtomicLevel("workq", {"stderr"}));
  LogSettings().Encoding = "";
  EXPECT_FALSE(NewLoggerWithOutputPathsAndAtomicLevel("workq", {"/no/such/dir/x.log"}));
  EXPECT_FALSE(NewLoggerWithOutputPathsAndAtomicLevel("workq", {"winfile:///"}));
  auto win = NewLoggerWithOutputPathsAndAtomicLevel("workq", {"winfile:///" + dir.path() + "/w.log"});
  ASSERT_TRUE(win) << win.error().Text();
  win->log.Info("x");
  EXPECT_TRUE(fs::exists(dir.path() + "/w.log"));
}

}  // namespace
}  // namespace process
