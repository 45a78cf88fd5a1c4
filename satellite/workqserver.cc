/*
 * Assembles the job queue server from its configuration and runs it. Byte budgets are first turned
 * into element counts; then the debug server, TLS options, listening server, queue map and
 * endpoint are built in that order, each needing parts made before it. The two servers join a
 * lifecycle group through closures holding raw pointers, while the WorkqServer object owns them.
 * Run starts the groups under one shared context and Close shuts them down. Queues are made later,
 * by a factory that the queue map calls for a placement.
 */
#include "satellite/workqserver.h"

#include <fmt/format.h>

#include "platform/metrics/metrics.h"
#include "platform/net/listen.h"
#include "satellite/internalpb/workqueue_vrel.h"
#include "satellite/workq/server/whitelist.h"
#include "satellite/workq/workqueue/arena.h"
#include "satellite/workq/workqueue/queue.h"

namespace satellite {
namespace {

// The static reference keeps the result of the scope lookup, so the name is resolved once.
metrics::Scope& Mon() {
  static metrics::Scope& s = metrics::Default().ScopeNamed("satellite");
  return s;
}

// A byte budget in whole elements, rounded down. Only a negative budget is refused.
errs::Result<uint64_t> Elements(std::string_view key, const memory::Size& budget) {
  int64_t bytes = budget.Int64();
  if (bytes < 0) return errs::Unexpected(errs::Newf("invalid {}: {} is negative", key, budget.String()));
  // The division is unsigned and drops the remainder: with 72-byte elements, 100MiB is 104857600 /
  // 72 = 1456355 elements.
  return static_cast<uint64_t>(bytes) / workqueue::elementSize;
}

}  // namespace

// Binds each setting to its key, help text and default. The size defaults are bytes and pass
// through ElementCountsOf before a queue sees them: 2GiB becomes 29826161 elements and 4GiB
// becomes 59652323. The test default listens on port 0, which lets the system pick a free port.
void WorkqConfig::Describe(cfgstruct::Fields& f) {
  f.Field("ListenAddress", ListenAddress, {.help = "address to listen on", .def = ":15781", .test_default = "$HOST:0"});
  f.Field("InitAlloc", InitAlloc, {.help = "initial allocation size for the job queue, in bytes", .def = "2GiB"});
  f.Field("MaxMemPerPlacement", MaxMemPerPlacement, {.help = "maximum memory per placement, in bytes", .def = "4GiB"});
  f.Field("MemReleaseThreshold", MemReleaseThreshold,
          {.help = "element memory release threshold for the job queue, in bytes", .def = "100MiB"});
  f.Field("RetryAfter", RetryAfter, {.help = "time to wait before retrying a failed job", .def = "1h"});
  f.Field("TLS", TLS);
  f.Field("Debug", Debug);
}

// The budgets are checked in a fixed order and the first negative one ends the conversion, so the
// error names a single key even when several are bad.
errs::Result<ElementCounts> ElementCountsOf(const WorkqConfig& config) {
  auto init = Elements("init-alloc", config.InitAlloc);
  if (!init) return errs::Unexpected(init.error());
  auto max = Elements("max-mem-per-placement", config.MaxMemPerPlacement);
  if (!max) return errs::Unexpected(max.error());
  auto release = Elements("mem-release-threshold", config.MemReleaseThreshold);
  if (!release) return errs::Unexpected(release.error());
  // The heaps grow by doubling, so one element of room is the least that works.
  if (*init == 0) *init = 1;
  // A limit below one job stays a limit (one job), not the 0 that means none.
  if (*max == 0 && config.MaxMemPerPlacement.Int64() > 0) *max = 1;
  return ElementCounts{*init, *max, *release};
}

// The groups take their loggers from the member log_, not from the parameter, which has been moved
// from by then. This relies on log_ being declared before the groups in the class.
WorkqServer::WorkqServer(logger::Logger log, identity::FullIdentity ident, WorkqConfig* config)
    : log_(std::move(log)),
      identity_(std::move(ident)),
      config_(config),
      servers_(lifecycle::NewGroup(log_.Named("servers"))),
      services_(lifecycle::NewGroup(log_.Named("services"))) {}

// Members are destroyed in reverse order of declaration, so the groups, whose closures hold raw
// server pointers, go before the servers themselves.
WorkqServer::~WorkqServer() = default;

errs::Error WorkqServer::Run(const context::Context& ctx) {
  static metrics::Func& fn = Mon().GetFunc("Run");
  auto task = fn.Start();
  // Both groups start their members in this one task group, so they share its context and Wait
  // collects the result of them all.
  lifecycle::TaskGroup group(ctx);
  servers_->Run(group.Context(), group);
  services_->Run(group.Context(), group);
  errs::Error err = group.Wait();
  task.Done(err);
  return err;
}

// Both groups are closed even if the first reports an error, and the two results are combined so
// neither is lost.
errs::Error WorkqServer::Close() {
  errs::Error a = servers_->Close();
  errs::Error b = services_->Close();
  return errs::Combine({a, b});
}

errs::Error RegisterWorkqEndpoint(vrelmux::Mux& router, std::shared_ptr<server::WorkqEndpoint> endpoint) {
  return internalpb::VRELRegisterWorkQueue(router, std::move(endpoint));
}

errs::Result<std::unique_ptr<WorkqServer>> NewWorkq(logger::Logger log, identity::FullIdentity ident,
                                                    std::optional<logger::AtomicLevel> level, WorkqConfig& config,
                                                    std::shared_ptr<revocation::DB> revdb) {
  auto counts = ElementCountsOf(config);
  if (!counts) return errs::Unexpected(counts.error());

  auto peer = std::make_unique<WorkqServer>(log, ident, &config);
  // Kept for Counts(); the queue factory below works from its own copy.
  peer->counts_ = *counts;

  {  // API debug endpoint; without a listener the member's run returns at once.
    std::unique_ptr<net::Listener> listener;
    if (!config.Debug.Addr.empty()) {
      auto l = net::ListenTCP(config.Debug.Addr);
      // A debug address that can't be opened doesn't stop the start: the failure is logged, the
      // listener stays null and DebugAddr() stays empty.
      if (!l) {
        log.Debug("failed to start debug endpoints", {logger::String("error", l.error().Text())});
      } else {
        listener = std::move(*l);
        peer->debug_.listener_addr = listener->Addr();
      }
    }
    // Works on a copy, because the title set next must not change the configuration shared with
    // the caller.
    debug::Config debug_config = config.Debug;
    debug_config.ControlTitle = "API";
    peer->debug_.server = debug::NewServerWithAtomicLevel(log.Named("debug"), std::move(listener), &metrics::Default(),
                                                         level, {}, debug_config);
    debug::Server* srv = peer->debug_.server.get();
    // Added before the listening server, so on Close, which goes in reverse order, the debug
    // server is closed last.
    peer->servers_->Add({{.Name = "debug",
                         .Run = [srv](const context::Context& ctx) { return srv->Run(ctx); },
                         .Close = [srv] { return srv->Close(); }}});
  }

  auto opts = tlsopts::NewOptions(peer->identity_, config.TLS, revdb);
  if (!opts) return errs::Unexpected(errs::Wrap("failed to create TLS options", opts.error()));
  // Has to come before server::New, which receives these options.
  if (auto err = server::ApplyPeerCAWhitelist(config.TLS.UsePeerCAWhitelist, config.TLS.PeerCAWhitelistPath, **opts)) {
    return errs::Unexpected(errs::Wrap("failed to apply peer CA whitelist", err));
  }

  server::Config server_config;
  server_config.TLS = config.TLS;
  server_config.Address = config.ListenAddress;
  server_config.PrivateAddress = "";
  server_config.DisableQUIC = true;
  server_config.DisableTCP = false;
  server_config.DebugLogTraffic = false;
  server_config.TCPFastOpen = false;
  server_config.TCPFastOpenQueue = 0;
  server_config.DebouncingEnabled = false;
  server_config.NoiseCipher = "";
  // These walk whole queues (millions of jobs): the worker pool runs them, not an event loop.
  server_config.RunsLong = [](std::string_view rpc) {
    // The strings must match the full RPC path exactly; a renamed or new method that walks whole
    // queues has to be listed here too.
    return rpc == "/workqueue.WorkQueue/Stat" || rpc == "/workqueue.WorkQueue/Clean" ||
           rpc == "/workqueue.WorkQueue/Trim" || rpc == "/workqueue.WorkQueue/Truncate";
  };
  auto listening = server::New(log.Named("server"), *opts, server_config);
  if (!listening) {
    // The debug server may already hold an open listener, so the half-built peer is closed and any
    // error from that is joined to the cause.
    errs::Error close_err = peer->Close();
    return errs::Unexpected(errs::Combine({listening.error(), close_err}));
  }
  peer->workq_.server = std::move(*listening);
  {
    server::Server* srv = peer->workq_.server.get();
    peer->servers_->Add({{.Name = "server",
                         .Run = [srv](const context::Context& ctx) { return srv->Run(ctx); },
                         .Close = [srv] { return srv->Close(); }}});
  }

  log.Debug("initializing job queue",
            {logger::Int("elements_before_queue_resize", static_cast<int64_t>(counts->InitialCapacity)),
             logger::Int("element_mem_release_threshold", static_cast<int64_t>(counts->ReleaseThreshold))});

  // The factory runs under the map's lock; it reads RetryAfter from the shared record.
  WorkqConfig* cfg = &config;
  // Copied by value into the factory, which outlives this function and its local counts.
  ElementCounts c = *counts;
  peer->workq_.queue_map = server::NewQueueMap(
      log, [log, cfg, c](uint16_t placement) -> errs::Result<std::shared_ptr<workqueue::Queue>> {
        // Each placement gets its own logger name, such as "placement-7" for placement 7, while
        // the metrics scope is the same for all queues.
        auto q = workqueue::Queue::NewQueue(log.Named(fmt::format("placement-{}", placement)),
                                            metrics::Default().ScopeNamed("workqueue"), cfg->RetryAfter,
                                            c.InitialCapacity, c.MaxItems, c.ReleaseThreshold);
        if (!q) {
          // The request that needed the queue fails with this error; the server goes on.
          log.Error("cannot make placement queue", {logger::Int("placement", placement), logger::Err(q.error())});
          return errs::Unexpected(q.error());
        }
        return std::shared_ptr<workqueue::Queue>(std::move(*q));
      });
  // The endpoint gets a raw pointer, so the map must exist first and stay alive as long as the
  // endpoint can be called.
  peer->workq_.endpoint = server::NewEndpoint(log, peer->workq_.queue_map.get());

  // Registration needs both the listening server's router and the finished endpoint, so it is the
  // last step; if it fails, the peer is closed as above.
  if (auto err = RegisterWorkqEndpoint(peer->workq_.server->VREL(), peer->workq_.endpoint)) {
    errs::Error close_err = peer->Close();
    return errs::Unexpected(errs::Combine({err, close_err}));
  }
  return peer;
}

}  // namespace satellite
