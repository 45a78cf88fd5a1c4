// The job queue server assembly: the queue map and job queue endpoint behind the listening
// server (TLS on the public port), plus an "API" debug HTTP server, run as the two members
// "debug" and "server" of the service group "servers".
//
// Ownership: WorkqServer owns every part it builds. The configuration record is shared with the
// caller (not copied) and must outlive the server; nothing changes it after start. NewWorkq and
// Close run on the caller's thread; Run blocks while the members run in threads of their own.
// The queues and their memory live until the server is destroyed (in the program: process end).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/debug/debug.h"
#include "common/identity/identity.h"
#include "common/memory/size.h"
#include "common/peertls/tlsopts/tlsopts.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/timeutil/timeutil.h"
#include "private/lifecycle/lifecycle.h"
#include "private/revocation/revocation.h"
#include "private/server/server.h"
#include "satellite/workq/server/endpoint.h"
#include "satellite/workq/server/queuemap.h"
#include "vrel/vrelmux/mux.h"

namespace satellite {

// The server's settings. Keys: "listen-address", "init-alloc", "max-mem-per-placement",
// "mem-release-threshold", "retry-after", "tls.*", "debug.*".
struct WorkqConfig {
  std::string ListenAddress;
  memory::Size InitAlloc;
  memory::Size MaxMemPerPlacement;
  memory::Size MemReleaseThreshold;
  timeutil::Duration RetryAfter{};
  tlsopts::Config TLS;
  debug::Config Debug;

  void Describe(cfgstruct::Fields& f);
};

// The queue engine's sizes, in 72-byte elements.
struct ElementCounts {
  uint64_t InitialCapacity = 0;
  uint64_t MaxItems = 0;
  uint64_t ReleaseThreshold = 0;
};

// The byte budgets of the configuration in elements (rounded down). A negative budget is
// refused with an error naming its key. A max-mem-per-placement of 0 means no limit and a
// mem-release-threshold of 0 releases memory as soon as it can; an init-alloc below one element
// and a non-zero max-mem-per-placement below one element count as one element.
errs::Result<ElementCounts> ElementCountsOf(const WorkqConfig& config);

class WorkqServer {
 public:
  WorkqServer(logger::Logger log, identity::FullIdentity ident, WorkqConfig* config);
  ~WorkqServer();
  WorkqServer(const WorkqServer&) = delete;
  WorkqServer& operator=(const WorkqServer&) = delete;

  // Runs every member until ctx ends or one member fails (its error is returned; the others
  // are stopped through the shared context).
  errs::Error Run(const context::Context& ctx);
  // Closes "servers" then "services", each member in reverse order of adding.
  errs::Error Close();

  // The public address the listening server bound.
  std::string Addr() const { return workq_.server->Addr(); }
  // The debug listener's address; "" when none is open.
  const std::string& DebugAddr() const { return debug_.listener_addr; }
  const identity::FullIdentity& Identity() const { return identity_; }
  // The configured budgets in elements.
  const ElementCounts& Counts() const { return counts_; }
  // The queues, for inspection; owned by the server.
  server::QueueMap& QueueMap() { return *workq_.queue_map; }

 private:
  friend errs::Result<std::unique_ptr<WorkqServer>> NewWorkq(logger::Logger log, identity::FullIdentity ident,
                                                             std::optional<logger::AtomicLevel> level,
                                                             WorkqConfig& config,
                                                             std::shared_ptr<revocation::DB> revdb);

  logger::Logger log_;
  identity::FullIdentity identity_;
  WorkqConfig* config_;
  struct DebugPart {
    std::string listener_addr;  // "" when no debug listener is open
    std::unique_ptr<debug::Server> server;
  } debug_;
  struct WorkqPart {
    // Declared before server: the listening server, which calls into the endpoint, goes first.
    std::unique_ptr<server::QueueMap> queue_map;
    std::shared_ptr<server::WorkqEndpoint> endpoint;
    std::shared_ptr<tlsopts::Options> tls_opts;
    std::unique_ptr<server::Server> server;
  } workq_;
  std::unique_ptr<lifecycle::Group> servers_;
  std::unique_ptr<lifecycle::Group> services_;
  ElementCounts counts_;
};

// Builds the server: element counts, groups, debug listener and server, TLS options with the
// peer CA allow-list, the listening server, the queue map and the endpoint on the TLS router.
// `level` may be empty (no "/logging" page). `config` is kept by pointer.
errs::Result<std::unique_ptr<WorkqServer>> NewWorkq(logger::Logger log, identity::FullIdentity ident,
                                                    std::optional<logger::AtomicLevel> level, WorkqConfig& config,
                                                    std::shared_ptr<revocation::DB> revdb);

// Registers the 13 job queue methods of the endpoint with the router.
errs::Error RegisterWorkqEndpoint(vrelmux::Mux& router, std::shared_ptr<server::WorkqEndpoint> endpoint);

}  // namespace satellite
