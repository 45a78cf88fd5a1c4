// Telemetry start-up of the program frame: metrics clients over UDP and event export (started by
// the run step), trace span export and the profiler hook (started by the frame before the command).
//
// Every task started here belongs to the process-wide telemetry group; StopTelemetry ends and
// joins them (each one's final flush is bounded in time).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "occurlog/occurlog.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/metrics/metrics.h"
#include "platform/timeutil/timeutil.h"

namespace process {

// The values of the "metrics.*", "tracing.*" and "debug.profiler*" keys; process.cc binds them
// to their keys.
struct MetricsSettings {
  timeutil::Duration Interval{};
  std::string Addr, EventAddr;
  int EventQueue = 0;
  std::string App, AppSuffix, InstancePrefix;
};
struct TracingSettings {
  bool Enabled = false;
  double Sample = 0;
  std::string AgentAddr, App, AppSuffix;
  int BufferSize = 0, QueueSize = 0;
  timeutil::Duration Interval{};
  std::string HostRegex;
};
struct ProfilerSettings {
  std::string ProfilerName, ProfilerProject;
};
// The decoded values of the "metrics.*", "tracing.*" and "debug.profiler*" keys.
MetricsSettings CurrentMetricsSettings();
TracingSettings CurrentTracingSettings();
ProfilerSettings CurrentProfilerSettings();

// The host name with "." as "_"; empty (and an error logged) when it cannot be read.
std::string MetricsIDFromHostname(const logger::Logger& log);

// (context, logger, destination text, event registry, application name, instance identifier).
using EventDestinationFactory =
    std::function<void(const context::Context&, const logger::Logger&, const std::string&, occurlog::Registry&,
                       const std::string&, const std::string&)>;

// Registers the process statistics and the build's "version_info" (chained into scope "env") in
// reg, then starts one metrics client per address of "metrics.addr" and, when
// "metrics.event-addr" is set, event export through factory. reg nullptr means
// metrics::Default().
errs::Error InitMetrics(const context::Context& ctx, const logger::Logger& log, metrics::Registry* reg,
                        std::string instance_id, const EventDestinationFactory& factory);

// Trace export with the host name as a process tag and the identity's CA node ID as instance.
std::pair<std::function<void()>, errs::Error> InitTracingWithHostname(const context::Context& ctx,
                                                                      const logger::Logger& log,
                                                                      metrics::Registry* reg,
                                                                      const std::string& cert_path);

// Installs the profiler start function; a second installation aborts start-up.
void SetProfiler(std::function<errs::Error(const logger::Logger&)> start);

// Runs fn in a task of the telemetry group; fn must return once the context it watches ends.
void StartTelemetryTask(std::function<void()> fn);
// Ends the contexts of the metrics and event tasks and joins every telemetry task.
void StopTelemetry();

namespace internal {
// The registrations of InitMetrics' first step; registering twice reports once.
void RegisterEnvironment(metrics::Registry& reg);
// The view of a registry that InitMetrics sends: its values, and for every "total" a following
// "delta" from the second read on. One per client.
std::function<void(const std::function<void(std::string_view, double)>&)> DeltaView(metrics::Registry* reg);
// The instance identifier as sent: prefix + id (or the default), at most 52 bytes.
std::string MetricsInstance(const std::string& prefix, const std::string& id);
}  // namespace internal

}  // namespace process
