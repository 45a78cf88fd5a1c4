// Server: serves the calls of established connections on event loops.
//
// Every connection is driven by the loop it was handed to, through the protocol machine, with
// no thread of its own (loopconn.h): its calls are served one at a time, in the order of their
// Invoke packets, through the handler. A failed call becomes an error packet and the connection
// stays; a failure to send the error or the close ends it.
//
// Threads: ServeOnLoop runs on the loop that takes the connection; from then on that loop's
// thread is the only one that touches it, but for the handlers of RunsLong methods, which run on
// the worker pool. Stats, LoopConns and WaitLoopConns may be called from any thread. mu_ guards
// the statistics map (the counters themselves are updated atomically by the loops and workers);
// every call looks its name up, on every loop at once, so lookups share mu_ and only a new name
// takes it alone. loop_mu_ guards the count of connections on loops.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/loop/loop.h"
#include "platform/mutex/mutex.h"
#include "platform/net/net.h"
#include "vrel/vrel.h"
#include "vrel/vrelmanager/options.h"
#include "vrel/vrelserver/loopconn.h"
#include "vrel/vrelstats/stats.h"

namespace vrelserver {

struct Options {
  // Passed to every connection's protocol machine (but for the statistics hook).
  vrelmanager::Options Manager;
  // Told of the error that ends each connection, on its loop's thread; optional.
  std::function<void(const errs::Error&)> Log;
  // Keep byte counters per rpc name.
  bool CollectStats = false;
  // Names that get counters of their own; every other name shares one record, so that a peer
  // cannot grow the map by inventing names. Unset: the first kMaxStatsNames names seen.
  std::function<bool(std::string_view rpc)> KnownRPC;
  // Methods whose handlers may run long (over millions of jobs): on a loop they run on the
  // worker pool, so that the loop does not stall. Unset: none.
  std::function<bool(std::string_view rpc)> RunsLong;
};

inline constexpr size_t kMaxStatsNames = 1024;

class Server {
 public:
  // The handler must outlive the server.
  Server(vrel::Handler& handler, Options opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves an established connection on `loop`; call it on that loop's thread. `conn` owns the
  // socket `fd`, which the loop reads and writes itself from now on (non-blocking); `codec`
  // turns the socket's bytes into protocol bytes. The connection ends when its peer, its
  // transport or ctx ends it; it is closed through `conn`.
  void ServeOnLoop(const context::Context& ctx, loop::Loop& loop, int fd, std::unique_ptr<net::Conn> conn,
                   std::unique_ptr<Codec> codec);
  // Serves an established connection whose bytes come through `pipe` (a QUIC stream) on
  // `loop`, the loop the pipe runs on; call it on that loop's thread. The protocol bytes are the
  // pipe's as they are. The connection ends as above; it is closed through the pipe.
  void ServeOnLoop(const context::Context& ctx, loop::Loop& loop, std::unique_ptr<Pipe> pipe);
  // The pool that runs the handlers of RunsLong methods for connections on loops; it must
  // outlive them. Unset: those handlers run on the loop too. Call before ServeOnLoop.
  void SetWorkers(loop::WorkerPool* workers) { workers_ = workers; }
  // Waits until every connection served on a loop has ended (its context ended, or its peer).
  void WaitLoopConns();
  size_t LoopConns();

  // A copy of the counters per rpc name.
  std::map<std::string, vrelstats::Snapshot> Stats();

 private:
  friend class LoopConn;
  void LoopConnStarted();
  void LoopConnEnded();

  vrelstats::Stats* GetStats(std::string_view rpc);

  vrel::Handler& handler_;
  Options opts_;
  mutex::SharedMutex mu_;
  std::map<std::string, std::unique_ptr<vrelstats::Stats>, std::less<>> stats_ GUARDED_BY(mu_);
  vrelstats::Stats other_;  // shared record of names without their own
  loop::WorkerPool* workers_ = nullptr;
  mutex::Mutex loop_mu_;
  std::condition_variable loop_cv_;
  size_t loop_conns_ GUARDED_BY(loop_mu_) = 0;
};

}  // namespace vrelserver
