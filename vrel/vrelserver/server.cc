#include "vrel/vrelserver/server.h"

#include <chrono>

#include "vrel/vrelcache/cache.h"
#include "vrel/vrelctx/tracker.h"

namespace vrelserver {

namespace {
constexpr auto kTemporaryBackoff = std::chrono::milliseconds(500);
}

Server::Server(vrel::Handler& handler, Options opts) : handler_(handler), opts_(std::move(opts)) {
  if (opts_.CollectStats) {
    opts_.Manager.Internal.statsCB = [this](std::string_view rpc) { return GetStats(rpc); };
  } else {
    opts_.Manager.Internal.statsCB = nullptr;
  }
}

vrelstats::Stats* Server::GetStats(std::string_view rpc) {
  if (opts_.KnownRPC && !opts_.KnownRPC(rpc)) return &other_;
  std::lock_guard lock(mu_);
  auto it = stats_.find(rpc);
  if (it != stats_.end()) return it->second.get();
  if (!opts_.KnownRPC && stats_.size() >= kMaxStatsNames) return &other_;
  return stats_.emplace(std::string(rpc), std::make_unique<vrelstats::Stats>()).first->second.get();
}

std::map<std::string, vrelstats::Snapshot> Server::Stats() {
  std::map<std::string, vrelstats::Snapshot> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, s] : stats_) out[name] = s->AtomicClone();
  return out;
}

errs::Error Server::Serve(const context::Context& ctx, net::Listener& lis) {
  vrelctx::Tracker tracker(ctx);
  if (errs::Error err = tracker.Run([&lis](const context::Context& tctx) {
        tctx.Wait();
        lis.Close();
      })) {
    return err;
  }
  errs::Error result;
  for (;;) {
    auto conn = lis.Accept(tracker.Context());
    if (!conn) {
      if (ctx.Done()) break;
      if (net::IsTemporary(conn.error())) {
        if (opts_.Log) opts_.Log(conn.error());
        if (ctx.WaitFor(kTemporaryBackoff)) break;
        continue;
      }
      result = conn.error();
      break;
    }
    std::shared_ptr<vrel::Transport> tr(std::move(*conn));
    if (errs::Error err = tracker.Run([this, tr](const context::Context& cctx) {
          errs::Error err = ServeOne(cctx, tr);
          if (opts_.Log) opts_.Log(err);
        })) {
      // Out of threads: this connection is refused, the others go on.
      tr->Close();
      if (opts_.LogRefused) opts_.LogRefused(err);
    }
  }
  tracker.Cancel();
  tracker.Wait();
  return result;
}

errs::Error Server::ServeOne(const context::Context& ctx, std::shared_ptr<vrel::Transport> tr) {
  vrelmanager::Manager man(std::move(tr), opts_.Manager);
  if (errs::Error err = man.StartError()) {
    if (opts_.LogRefused) opts_.LogRefused(err);
    return errs::Combine({err, man.Close()});
  }
  auto cache = std::make_shared<vrelcache::Cache>();
  context::Context cctx = vrelcache::WithContext(ctx, cache);
  errs::Error err;
  for (;;) {
    auto ss = man.NewServerStream(cctx);
    if (!ss) {
      err = ss.error();
      break;
    }
    if (errs::Error e = HandleRPC(*ss->stream, ss->rpc)) {
      err = e;
      break;
    }
  }
  cache->Clear();
  return errs::Combine({err, man.Close()});
}

errs::Error Server::HandleRPC(vrelstream::Stream& stream, std::string_view rpc) {
  if (errs::Error err = handler_.HandleRPC(stream, rpc)) return stream.SendError(err);
  return stream.CloseSend();
}

}  // namespace vrelserver
