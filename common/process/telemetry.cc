/*
 * Starts and stops a process's metrics clients, event export and trace export, with the clients
 * and span collectors running as threads in a TaskGroup. InitMetrics stores a cancel function in
 * the process-wide state behind T() and adds one client task per address; StopTelemetry calls the
 * stored cancels and joins that group. Trace export keeps a group of its own, ended by the
 * function InitTracing returns rather than by StopTelemetry. In both paths contexts are cancelled
 * before threads are joined, because a join waits until the task has seen its context end.
 */
#include "common/process/telemetry.h"

#include <unistd.h>

#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "common/identity/identity.h"
#include "common/process/process.h"
#include "common/telemetry/telemetry.h"
#include "common/tracing/tracing.h"
#include "common/version/version.h"
#include "platform/trace/trace.h"
#include "traceship/jaeger/jaeger.h"

namespace process {
namespace {

// Tasks that end when their context ends; finished ones are joined as new ones start.
class TaskGroup {
 public:
  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    Reap();
    auto& t = tasks_.emplace_back();
    t.done = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared with the thread and set after fn returns, so Reap joins only threads that
    // have nothing left to do but exit.
    t.thread = std::thread([fn = std::move(fn), done = t.done] {
      fn();
      done->store(true);
    });
  }
  void Wait() {
    std::list<Task> all;
    {
      // Taking the list out under the lock and joining outside it lets a running task call Go
      // without deadlocking on mu_. A task added after the swap is not joined by this call.
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The caller must hold mu_, as Go does.
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // Destroying a std::thread that is still joinable terminates the process, so the join has
        // to come before the erase.
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

struct Telemetry {
  std::mutex mu;  // guards cancels and clients
  std::vector<context::CancelFunc> cancels;
  std::vector<std::shared_ptr<telemetry::Client>> clients;  // kept for the process
  TaskGroup tasks;
  std::function<errs::Error(const logger::Logger&)> profiler;
};
Telemetry& T() {
  // Allocated once and never deleted, so no destructor runs at exit while tasks may still be using
  // the state.
  static auto* t = new Telemetry();
  return *t;
}

std::string Hostname(errs::Error* err) {
  char buf[256] = {};
  // A truncated name may come back without a terminator; the buffer starts zeroed and its last
  // byte is withheld, so it still ends in a zero.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    *err = errs::Newf("hostname: {}", std::strerror(errno));
    return "";
  }
  return buf;
}

// A span collector made for a trace host, with the cancel function of its task's context.
class ClosableCollector : public jaeger::Collector {
 public:
  ClosableCollector(std::shared_ptr<jaeger::ThriftCollector> c, context::CancelFunc cancel)
      : c_(std::move(c)), cancel_(std::move(cancel)) {}
  void Collect(jaeger::JSpan span) override { c_->Collect(std::move(span)); }
  errs::Error Close() override {
    // Cancels only this host's context, so the main collector and those of other hosts keep
    // running. The thread is joined later, by the group's Reap or Wait.
    cancel_();
    return c_->Close();
  }

 private:
  std::shared_ptr<jaeger::ThriftCollector> c_;
  context::CancelFunc cancel_;
};

// An empty path or an unreadable identity gives "", which InitTracing replaces with the default
// instance ID, so neither stops tracing.
std::string NodeIDFromCertPath(const logger::Logger& log, const std::string& path) {
  if (path.empty()) return "";
  auto id = identity::NodeIDFromCertPath(path);
  if (!id) {
    log.Debug("Could not read identity for tracing setup", {logger::Err(id.error())});
    return "";
  }
  return id->String();
}

// The returned function stops the export and blocks until its tasks have ended. It is null when
// tracing is disabled or set-up fails, so callers must test it before calling.
std::pair<std::function<void()>, errs::Error> InitTracing(const context::Context& ctx, const logger::Logger& log,
                                                          metrics::Registry*, const std::string& instance_id,
                                                          const std::vector<jaeger::Tag>& process_tags_in) {
  TracingSettings cfg = CurrentTracingSettings();
  auto host_match = std::make_shared<re2::RE2>(cfg.HostRegex, re2::RE2::Quiet);
  // The pattern is checked before Enabled, so a malformed one is an error even with tracing turned
  // off.
  if (!host_match->ok()) return {nullptr, errs::Newf("error parsing regexp: {}", host_match->error())};
  if (!cfg.Enabled) {
    log.Debug("Anonymized tracing disabled");
    return {nullptr, {}};
  }
  log.Info("Anonymized tracing enabled");
  std::vector<jaeger::Tag> tags = process_tags_in;
  tags.push_back({"instanceID", instance_id.empty() ? telemetry::DefaultInstanceID() : instance_id});
  std::string service = cfg.App + cfg.AppSuffix;
  if (service.size() > 52) service.resize(52);

  auto made = jaeger::NewThriftCollector(log, cfg.AgentAddr, service, tags, cfg.BufferSize, cfg.QueueSize, cfg.Interval);
  if (!made) return {nullptr, made.error()};
  std::shared_ptr<jaeger::ThriftCollector> collector = std::move(*made);

  auto group = std::make_shared<TaskGroup>();
  auto [cctx, cancel] = context::WithCancel(ctx);
  group->Go([collector, cctx = cctx] { collector->Run(cctx); });

  jaeger::Options opts;
  opts.Fraction = cfg.Sample;
  opts.FactoryHostMatch = host_match;
  opts.Excluded = tracing::IsExcluded;
  // Makes a collector for a given trace host and runs it in the same group as the main one. Its
  // context is a child of cctx, so the final cancel ends it too, while its own Close can end it
  // earlier.
  opts.Factory = [log, service, tags, cfg, group,
                  cctx = cctx](const std::string& host) -> errs::Result<std::shared_ptr<jaeger::Collector>> {
    auto c = jaeger::NewThriftCollector(log, host, service, tags, cfg.BufferSize, cfg.QueueSize, cfg.Interval);
    if (!c) return errs::Unexpected(c.error());
    std::shared_ptr<jaeger::ThriftCollector> tc = std::move(*c);
    auto [hctx, hcancel] = context::WithCancel(cctx);
    group->Go([tc, hctx = hctx] { tc->Run(hctx); });
    return std::shared_ptr<jaeger::Collector>(std::make_shared<ClosableCollector>(tc, hcancel));
  };
  std::function<void()> remove = jaeger::RegisterJaeger(trace::Default(), collector, std::move(opts));
  // The registration is removed first, then cancel ends the main and per-host contexts, and Wait
  // joins last; waiting before cancelling would block on collectors that are still running.
  return {[remove, cancel = cancel, group] {
            remove();
            cancel();
            group->Wait();
          },
          {}};
}

}  // namespace

std::string MetricsIDFromHostname(const logger::Logger& log) {
  errs::Error err;
  std::string host = Hostname(&err);
  if (err) {
    log.Error("Could not read hostname for telemetry setup", {logger::Err(err)});
    return "";
  }
  std::replace(host.begin(), host.end(), '.', '_');
  return host;
}

namespace internal {

// The limit applies to prefix and ID together and cuts from the end: a 4-byte prefix with a
// 50-byte ID makes 54 bytes, so the ID keeps its first 48.
std::string MetricsInstance(const std::string& prefix, const std::string& id) {
  std::string out = prefix + (id.empty() ? telemetry::DefaultInstanceID() : id);
  if (out.size() > 52) out.resize(52);
  return out;
}

void RegisterEnvironment(metrics::Registry& reg) {
  metrics::RegisterProcessStats(reg);
  reg.ScopeNamed("env").Chain("version_info", [](const metrics::StatsFn& fn) {
    version::Build().Stats([&](std::string_view series, std::string_view field, double value) {
      fn(metrics::SeriesKey{std::string(series), {}}, field, value);
    });
  });
}

std::function<void(const std::function<void(std::string_view, double)>&)> DeltaView(metrics::Registry* reg) {
  // Totals from the previous read, held by pointer so that copies of the returned function share
  // them. There is no lock, so one view must not be read from two threads at once.
  auto last = std::make_shared<std::map<std::string, double, std::less<>>>();
  return [reg, last](const std::function<void(std::string_view, double)>& fn) {
    auto emit = [&](const metrics::SeriesKey& key, std::string_view field, double value) {
      fn(telemetry::KeyText(key, field), value);
      if (field != "total") return;
      std::string delta_key = telemetry::KeyText(key, "delta");
      // With totals of 5 and then 8, the first read only stores 5, and the second sends 8 followed
      // by a delta of 3 and stores 8. A total that falls gives a negative delta.
      auto it = last->find(delta_key);
      if (it != last->end()) {
        fn(delta_key, value - it->second);
        it->second = value;
      } else {
        last->emplace(std::move(delta_key), value);
      }
    };
    (reg ? reg : &metrics::Default())->Stats(emit);
  };
}

}  // namespace internal

errs::Error InitMetrics(const context::Context& parent, const logger::Logger& log, metrics::Registry* reg,
                        std::string instance_id, const EventDestinationFactory& factory) {
  if (reg == nullptr) reg = &metrics::Default();
  internal::RegisterEnvironment(*reg);
  MetricsSettings cfg = CurrentMetricsSettings();
  std::string instance = internal::MetricsInstance(cfg.InstancePrefix, instance_id);
  std::string app = cfg.App + cfg.AppSuffix;
  // Either an empty address or a zero interval turns off event export as well, since this returns
  // before the factory is reached.
  if (cfg.Addr.empty() || cfg.Interval.count() == 0) {
    log.Debug("Telemetry disabled");
    return {};
  }
  log.Info("Telemetry enabled", {logger::String("instance_id", instance)});

  auto [ctx, cancel] = context::WithCancel(parent);
  {
    std::lock_guard lock(T().mu);
    // Stored before any client starts, so StopTelemetry can still end the clients already running
    // if a later address fails.
    T().cancels.push_back(cancel);
  }
  std::string_view rest = cfg.Addr;
  for (;;) {
    auto comma = rest.find(',');
    // For "a:1,b:2" the first pass takes "a:1" and the second "b:2"; with no comma left, substr
    // takes the whole rest and the loop ends. Spaces are not trimmed, and a trailing comma yields
    // one more, empty address.
    std::string addr(rest.substr(0, comma));
    telemetry::ClientOpts opts;
    opts.Interval = cfg.Interval;
    opts.Application = app;
    opts.Instance = instance;
    opts.Registry = reg;
    // Each client gets its own view; with a shared one, a read by one client would shorten the
    // delta the next one sends.
    opts.Source = internal::DeltaView(reg);
    opts.FloatEncoding = 1;
    auto client = telemetry::NewClient(addr, std::move(opts));
    if (!client) return client.error();
    std::shared_ptr<telemetry::Client> c = std::move(*client);
    {
      std::lock_guard lock(T().mu);
      T().clients.push_back(c);
    }
    T().tasks.Go([c, ctx = ctx] { c->Run(ctx); });
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (!cfg.EventAddr.empty() && factory) {
    factory(ctx, log, cfg.EventAddr, occurlog::Default(), app, instance);
    log.Info("Event collection enabled", {logger::String("instance_id", instance)});
    occurlog::Default().ScopeNamed({"init"}).Event("init");
  }
  return {};
}

std::pair<std::function<void()>, errs::Error> InitTracingWithHostname(const context::Context& ctx,
                                                                      const logger::Logger& log,
                                                                      metrics::Registry* reg,
                                                                      const std::string& cert_path) {
  std::vector<jaeger::Tag> tags;
  errs::Error err;
  std::string host = Hostname(&err);
  if (err) {
    // A missing host name costs only the tag; tracing is still set up.
    log.Error("Could not read hostname for tracing setup", {logger::Err(err)});
  } else {
    tags.push_back({"hostname", host});
  }
  return InitTracing(ctx, log, reg, NodeIDFromCertPath(log, cert_path), tags);
}

void SetProfiler(std::function<errs::Error(const logger::Logger&)> start) {
  if (StartupHooks().profiler) {
    std::fprintf(stderr, "panic: profiler already set\n");
    std::abort();
  }
  StartupHooks().profiler = std::move(start);
}

void StartTelemetryTask(std::function<void()> fn) { T().tasks.Go(std::move(fn)); }

// The cancels are copied so they run without holding mu, and all of them run before the join, so
// tasks wind down side by side. A task from StartTelemetryTask that watches some other context
// must have that context ended first, or Wait blocks on it.
void StopTelemetry() {
  std::vector<context::CancelFunc> cancels;
  {
    std::lock_guard lock(T().mu);
    cancels = T().cancels;
  }
  for (auto& c : cancels) c();
  T().tasks.Wait();
}

}  // namespace process
