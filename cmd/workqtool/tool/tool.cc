/*
 * Implements a command-line client for a job queue server. Main builds the command tree, binds the
 * flags to the records of one App and runs the chosen command. Each command works inside
 * WithClient, which connects, runs the command's body and closes the client. Arguments are parsed
 * in that body, so a malformed one is reported only after the connection has been prepared.
 * Results go to app.out, and errors travel back to Main, which prints them and returns 1.
 */
#include "cmd/workqtool/tool/tool.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "cmd/workqtool/tool/csv.h"
#include "cmd/workqtool/tool/parse.h"
#include "common/cfgstruct/cfgstruct.h"
#include "common/fpath/fpath.h"
#include "common/process/logging.h"
#include "common/process/process.h"
#include "common/quarn/nodeurl.h"
#include "platform/strfmt/strfmt.h"
#include "private/revocation/revocation.h"

namespace tool {

void Config::Describe(cfgstruct::Fields& f) {
  f.Field("Identity", Identity);
  f.Field("Server", Server, {.help = "address of the job queue server", .def = "localhost:15781", .test_default = "$HOST:0"});
  f.Field("TLS", TLS);
}

void StatConfig::Describe(cfgstruct::Fields& f) {
  // Embedding Base gives this record its own connection settings, which is why StatCommand
  // connects with app.stat.Base and not app.config. Peek and import do the same.
  f.Embed(Base);
  f.Field("Histogram", Histogram, {.help = "Stat should include histogram statistic", .def = "true"});
}

void PeekConfig::Describe(cfgstruct::Fields& f) {
  f.Embed(Base);
  f.Field("Count", Count, {.help = "number of upcoming jobs to inspect", .def = "20"});
}

void ImportConfig::Describe(cfgstruct::Fields& f) {
  f.Embed(Base);
  // With 0 or a negative value ImportJobs does not split the file and sends all jobs in one push
  // at the end.
  f.Field("MaxImport", MaxImport, {.help = "maximum number of jobs to import in a single batch", .def = "1000"});
}

// Each step needs the result of the one before: the identity and the revocation database go into
// the TLS options, those into the dialer, and the dialer opens the connection. The first failure
// ends the chain. Errors carry the name of the step that failed, except the dial error, which is
// passed on as it is.
errs::Result<std::unique_ptr<workq::Client>> PrepareConnection(const context::Context& ctx, const Config& config) {
  auto ident = config.Identity.Load();
  if (!ident) return errs::Unexpected(errs::Wrap("failed to load identity", ident.error()));
  // Opened for the life of the process; never closed.
  auto revdb = revocation::OpenDBFromCfg(ctx, config.TLS);
  if (!revdb) return errs::Unexpected(errs::Wrap("creating revocation database", revdb.error()));
  auto opts = tlsopts::NewOptions(std::move(*ident), config.TLS, *revdb);
  if (!opts) return errs::Unexpected(errs::Wrap("TLS options", opts.error()));
  auto url = quarn::ParseNodeURL(config.Server);
  if (!url) {
    return errs::Unexpected(errs::WithCause(
        fmt::format("invalid server URL {}: {}", strfmt::Quote(config.Server), url.error().Text()), url.error()));
  }
  rpc::Dialer dialer = workq::NewDialer(*opts);
  auto conn = dialer.DialNodeURL(ctx, *url);
  if (!conn) return errs::Unexpected(conn.error());
  return workq::WrapConn(*conn);
}

namespace {

// After a push has gone through, a failure says how much of the file is already on the server.
errs::Error AfterPushes(errs::Error err, int64_t pushed) {
  // Without an error, or with nothing sent yet, err goes back unchanged. Otherwise the text is
  // extended and the first error stays attached as the cause.
  if (!err || pushed == 0) return err;
  return errs::WithCause(fmt::format("{} ({} jobs were pushed before the failure)", err.Text(), pushed), err);
}

}  // namespace

// Reads the file record by record and pushes whenever max_import jobs are waiting: five rows with
// a limit of 2 go out as 2, 2 and 1. Batches already sent are not taken back when a later record
// or push fails, so errors state their count.
errs::Error ImportJobs(const context::Context& ctx, workq::Client& client, const std::string& path, int max_import,
                       std::FILE* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return errs::Newf("failed to open file: open {}: {}", path, std::strerror(errno));
  }
  // Closes the file on every return below. It is declared before the reader, so the reader is
  // destroyed while the file is still open.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  CSVReader reader(f);
  std::vector<std::string> fields;
  std::vector<workq::RepairJob> batch;
  // The reservation stops at 1048576 jobs, so a very large limit does not claim its memory up
  // front. The batch can still grow past that.
  if (max_import > 0) batch.reserve(static_cast<size_t>(std::min(max_import, 1 << 20)));
  int64_t total = 0, inserted = 0;
  // The totals change only after the server has accepted the batch, so total is the number of jobs
  // known to be sent. Clearing the batch also matters to the header test in the loop, which looks
  // for an empty one.
  auto push = [&]() -> errs::Error {
    auto flags = client.PushBatch(ctx, batch);
    if (!flags) return errs::Wrap("failed to import jobs", flags.error());
    total += static_cast<int64_t>(batch.size());
    for (bool b : *flags) inserted += b ? 1 : 0;
    batch.clear();
    return {};
  };
  for (;;) {
    errs::Error err = reader.Read(fields);
    if (errs::Is(err, errs::Eof())) break;
    if (err) return AfterPushes(errs::Wrap("failed to read CSV record", err), total);
    // A header is skipped when no jobs are waiting, which means at the start of the file or right
    // after a push. With jobs waiting, the line goes on to ParseImportRecord and fails there as an
    // invalid placement.
    if (batch.empty() && !fields.empty() && fields[0] == "placement") continue;
    auto job = ParseImportRecord(fields);
    // Jobs waiting in the batch are dropped here without being sent, and total does not include
    // them.
    if (!job) return AfterPushes(job.error(), total);
    batch.push_back(*job);
    if (static_cast<int64_t>(batch.size()) == max_import) {
      if (errs::Error e = push()) return AfterPushes(e, total);
    }
  }
  // Sends the last, shorter batch. A file with no jobs makes no push at all and still prints a
  // summary of zeros.
  if (!batch.empty()) {
    if (errs::Error e = push()) return AfterPushes(e, total);
  }
  fmt::print(out, "imported {} jobs ({} were new, {} updated)\n", total, inserted, total - inserted);
  return {};
}

namespace {

// Values above INT64_MAX are capped, since the cast would turn them negative. A value of 0 comes
// out as the start of 1970.
std::string FormatUnix(uint64_t s) {
  const int64_t v = s > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(s);
  return timeutil::Time::Unix(v, 0).FormatRFC3339();
}

// "%f" as the operator's tools have always printed it: six decimals, and NaN, +Inf, -Inf.
std::string Fixed6(double v) {
  // The special values are handled first because fmt would print them in lower case and without
  // the plus sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", v);
}

void PrintStat(std::FILE* out, const workq::QueueStat& s) {
  // The presence of a first attempt time is what marks the queue as the retry one, and it also
  // decides whether the attempt lines are printed below.
  fmt::print(out, "placement {} [{}]\n", s.Placement, s.MinAttemptedAt ? "waiting for retry" : "repair");
  fmt::print(out, "  count {}\n", s.Count);
  fmt::print(out, "  min inserted at {}\n", s.MinInsertedAt.String());
  fmt::print(out, "  max inserted at {}\n", s.MaxInsertedAt.String());
  if (s.MinAttemptedAt) {
    fmt::print(out, "  min attempted at {}\n", s.MinAttemptedAt->String());
    fmt::print(out, "  max attempted at {}\n", s.MaxAttemptedAt ? s.MaxAttemptedAt->String() : std::string("<nil>"));
  }
  fmt::print(out, "  min segment health: {}\n", Fixed6(s.MinSegmentHealth));
  fmt::print(out, "  max segment health: {}\n", Fixed6(s.MaxSegmentHealth));
  for (const auto& h : s.Histogram) {
    // Doubled braces print one brace, so the exemplar appears as {stream position}.
    fmt::print(out, "    count: {} , healthy: {} , retrievable: {} , oop: {} , exemplar: {{{} {}}}\n", h.Count,
               h.NumNormalizedHealthy, h.NumNormalizedRetrievable, h.NumOutOfPlacement, h.Exemplar.StreamID.String(),
               h.Exemplar.Position);
  }
}

// The commands' shared state: the bound records and the output stream.
struct App {
  Config config;  // root, len, truncate, clean, trim
  StatConfig stat;
  PeekConfig peek;
  ImportConfig import;
  std::FILE* out = stdout;
  context::Context ctx = context::Background();
};

// Runs `body` with a prepared client, closing it afterwards whatever the outcome.
template <class F>
errs::Error WithClient(App& app, const Config& cfg, F body) {
  // If the connection fails, the body does not run and there is nothing to close. The body gets a
  // reference that is valid only during the call.
  auto client = PrepareConnection(app.ctx, cfg);
  if (!client) return client.error();
  errs::Error err = body(**client);
  // The command has had its answer (or its error); a failed hang-up changes neither.
  (void)(*client)->Close();
  return err;
}

errs::Error LenCommand(App& app, const std::vector<std::string>& args) {
  return WithClient(app, app.config, [&](workq::Client& c) -> errs::Error {
    // Both branches assign r before it is read. The pair holds the repair length first and the
    // retry length second.
    errs::Result<std::pair<int64_t, int64_t>> r;
    if (!args.empty()) {
      auto p = ParsePlacement(args[0]);
      if (!p) return p.error();
      r = c.Len(app.ctx, *p);
      if (!r) return errs::Wrap("querying queue length", r.error());
    } else {
      r = c.LenAll(app.ctx);
      if (!r) return errs::Wrap("querying queue lengths", r.error());
    }
    fmt::print(app.out, "repair {}\nretry {}\n", r->first, r->second);
    return {};
  });
}

errs::Error TruncateCommand(App& app, const std::vector<std::string>& args) {
  return WithClient(app, app.config, [&](workq::Client& c) -> errs::Error {
    // args[0] is read without a test because Main registers this command with ExactArgs(1). Import
    // relies on the same rule, and clean and trim on RangeArgs(1, 2). Loosening those checks would
    // call for a test here.
    auto p = ParsePlacement(args[0]);
    if (!p) return p.error();
    if (errs::Error err = c.Truncate(app.ctx, *p)) return errs::Wrap("failed to truncate queue", err);
    return {};
  });
}

errs::Error StatCommand(App& app, const std::vector<std::string>& args) {
  return WithClient(app, app.stat.Base, [&](workq::Client& c) -> errs::Error {
    std::vector<workq::QueueStat> stats;
    if (!args.empty()) {
      auto p = ParsePlacement(args[0]);
      if (!p) return p.error();
      auto s = c.Stat(app.ctx, *p, app.stat.Histogram);
      if (!s) return errs::Wrap("querying queue statistics", s.error());
      // A single placement becomes a list of one, so both branches share the printing loop.
      stats.push_back(std::move(*s));
    } else {
      auto s = c.StatAll(app.ctx, app.stat.Histogram);
      if (!s) return errs::Wrap("querying all queue statistics", s.error());
      stats = std::move(*s);
    }
    bool printed = false;
    for (const auto& s : stats) {
      // Empty queues are left out, so the list can have entries and still print nothing. That is
      // why "(no jobs)" depends on printed and not on the size of stats.
      if (s.Count == 0) continue;
      PrintStat(app.out, s);
      printed = true;
    }
    if (!printed) fmt::print(app.out, "(no jobs)\n");
    return {};
  });
}

errs::Error PeekCommand(App& app, const std::vector<std::string>& args) {
  return WithClient(app, app.peek.Base, [&](workq::Client& c) -> errs::Error {
    // Without an argument the list stays empty, which asks for jobs from any placement.
    std::vector<uint16_t> included;
    if (!args.empty()) {
      auto p = ParsePlacement(args[0]);
      if (!p) return p.error();
      included.push_back(*p);
    }
    auto [jobs, err] = c.Peek(app.ctx, app.peek.Count, included, {});
    if (err) return errs::Wrap("failed to peek upcoming jobs", err);
    // The widths fit the longest usual values: 5 digits for 65535, 36 characters for a stream ID,
    // 20 digits for the largest 64-bit position and 20 characters for a time such as
    // 2024-05-01T12:00:00Z.
    fmt::print(app.out, "{:<5} | {:<36} | {:<20} | {:<20} | {:<20} | {}\n", "plcmt", "streamID", "position",
               "inserted_at", "attempted_at", "health");
    for (const auto& j : jobs) {
      fmt::print(app.out, "{:>5} | {:>36} | {:>20} | {:>20} | {:>20} | {}\n", j.Placement, j.ID.StreamID.String(),
                 j.ID.Position, FormatUnix(j.InsertedAt), FormatUnix(j.LastAttemptedAt), Fixed6(j.Health));
    }
    return {};
  });
}

errs::Error ImportCommand(App& app, const std::vector<std::string>& args) {
  return WithClient(app, app.import.Base, [&](workq::Client& c) -> errs::Error {
    // The file is opened only at this point, so a wrong path is reported after the connection has
    // been made.
    return ImportJobs(app.ctx, c, args[0], app.import.MaxImport, app.out);
  });
}

errs::Error CleanCommand(App& app, const std::vector<std::string>& args) {
  return WithClient(app, app.config, [&](workq::Client& c) -> errs::Error {
    // The clock is read once the connection is up, so "-24h" counts back from that moment and not
    // from the start of the program.
    auto cutoff = ParseCutoff(args[0], timeutil::Time::Now());
    if (!cutoff) return cutoff.error();
    errs::Result<int32_t> n;
    // Leaving out the placement widens the removal to all placements.
    if (args.size() < 2) {
      n = c.CleanAll(app.ctx, *cutoff);
    } else {
      auto p = ParsePlacement(args[1]);
      if (!p) return p.error();
      n = c.Clean(app.ctx, *p, *cutoff);
    }
    if (!n) return errs::Wrap("failed to clean", n.error());
    fmt::print(app.out, "removed {} jobs\n", *n);
    return {};
  });
}

errs::Error TrimCommand(App& app, const std::vector<std::string>& args) {
  return WithClient(app, app.config, [&](workq::Client& c) -> errs::Error {
    // The threshold is parsed before the placement, so when both are malformed the error names the
    // threshold.
    auto threshold = ParseHealthThreshold(args[0]);
    if (!threshold) return threshold.error();
    errs::Result<int32_t> n;
    if (args.size() < 2) {
      n = c.TrimAll(app.ctx, *threshold);
    } else {
      auto p = ParsePlacement(args[1]);
      if (!p) return p.error();
      n = c.Trim(app.ctx, *p, *threshold);
    }
    if (!n) return errs::Wrap("failed to trim", n.error());
    fmt::print(app.out, "removed {} jobs\n", *n);
    return {};
  });
}

}  // namespace

int Main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // args comes without a program name, so one is put in front for SetArgs, while Execute below
  // gets args as they are.
  std::vector<std::string> full{"workqtool"};
  full.insert(full.end(), args.begin(), args.end());
  cfgstruct::SetArgs(full);

  // The log output is never parsed here, so it is always "stderr"; the level is forced to warn.
  auto lr = process::NewLoggerWithOutputPathsAndAtomicLevel("workqtool", {"stderr"});
  // If the logger cannot be built, the tool carries on with the log already set.
  if (lr) {
    lr->level.Set(logger::Level::Warn);
    process::SetLog(lr->log);
  }

  // Each call makes a new App, so values bound in an earlier call do not carry over. The command
  // callbacks hold references to it, so it must not be a local object.
  static App* app_storage = nullptr;  // the bound records outlive the command tree's run
  App& app = *(app_storage = new App());
  app.out = out;

  const std::string default_config_dir = fpath::ApplicationDir({"quarn", "workqtool"});
  const std::string default_identity_dir = fpath::ApplicationDir({"quarn", "identity", "workqtool"});
  // These are static because SetupFlag is given their addresses.
  static std::string config_dir, identity_dir;

  auto root = std::make_unique<cli::Command>("workqtool", "job queue tool");
  root->SetSilenceUsage(true);
  cfgstruct::SetupFlag(process::Log(), *root, &config_dir, "config-dir", default_config_dir,
                       "main directory for workqtool configuration");
  cfgstruct::SetupFlag(process::Log(), *root, &identity_dir, "identity-dir", default_identity_dir,
                       "main directory for workqtool identity credentials");
  cfgstruct::BindOption defaults = cfgstruct::DefaultsFlag(*root);
  const std::vector<cfgstruct::BindOption> opts{defaults, cfgstruct::ConfDir(config_dir),
                                                cfgstruct::IdentityDir(identity_dir)};

  auto make = [&](std::string use, std::string short_text, cli::PositionalArgs check,
                  errs::Error (*action)(App&, const std::vector<std::string>&)) {
    auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_text));
    cmd->SetArgs(std::move(check));
    // action is a parameter of make and is gone when make returns, so it is captured by value. app
    // refers to the heap object and can be captured by reference.
    cmd->SetRunE([&app, action](cli::Command&, const std::vector<std::string>& a) { return action(app, a); });
    return cmd;
  };
  auto len = make("len [<placement>]",
                  "query lengths of job queues (repair and retry) for the given placement. (If no placement given, "
                  "sum queues for all placements.)",
                  cli::MaximumNArgs(1), LenCommand);
  auto truncate = make("truncate <placement>", "empty job queues (repair and retry) for the given placement",
                       cli::ExactArgs(1), TruncateCommand);
  auto stat = make("stat [<placement>]",
                   "query statistics of job queues (repair and retry) for the given placement. (If no placement "
                   "given, query all placements.)",
                   cli::MaximumNArgs(1), StatCommand);
  auto peek = make("peek [<placement>]",
                   "observe upcoming jobs in the queue for the given placement. Do not remove them from the queue(s). "
                   "(If no placement given, get jobs from any placement.)",
                   cli::MaximumNArgs(1), PeekCommand);
  auto import = make("import <file>",
                     "import jobs from a CSV file (format: "
                     "<placement>,<streamID>,<position>,<segment_health>[,<last_attempted_at>])",
                     cli::ExactArgs(1), ImportCommand);
  auto clean = make("clean <timestamp> [<placement>]",
                    "remove all jobs older than the given timestamp (given as relative duration '-24h') or ISO 8601. "
                    "(If no placement given, clean queues for all placements.)",
                    cli::RangeArgs(1, 2), CleanCommand);
  auto trim = make("trim <healthThreshold> [<placement>]",
                   "remove all jobs with health above the given threshold from the queue for the given placement. (If "
                   "no placement given, trim all placements.)",
                   cli::RangeArgs(1, 2), TrimCommand);

  // Binding has to come before the AddCommand calls, which move the commands out of these pointers
  // and leave them null. Five commands share app.config, while stat, peek and import have records
  // of their own because they add a flag.
  process::Bind(*root, app.config, opts);
  process::Bind(*len, app.config, opts);
  process::Bind(*truncate, app.config, opts);
  process::Bind(*stat, app.stat, opts);
  process::Bind(*peek, app.peek, opts);
  process::Bind(*import, app.import, opts);
  process::Bind(*clean, app.config, opts);
  process::Bind(*trim, app.config, opts);

  root->AddCommand(std::move(len));
  root->AddCommand(std::move(truncate));
  root->AddCommand(std::move(stat));
  root->AddCommand(std::move(peek));
  root->AddCommand(std::move(import));
  root->AddCommand(std::move(clean));
  root->AddCommand(std::move(trim));

  errs::Error e = root->Execute(args, out, err);
  if (e) {
    fmt::print(err, "error: {}\n", e.Detailed());
    // The command may have printed results before it failed, so out is flushed on this path too.
    std::fflush(out);
    std::fflush(err);
    return 1;
  }
  std::fflush(out);
  return 0;
}

}  // namespace tool
