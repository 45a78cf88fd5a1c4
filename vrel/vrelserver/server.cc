/*
 * Finds the byte counters for an rpc name and copies them out. The protocol options reach them
 * through a hook that captures this server, so it must outlive its connections.
 */
#include "vrel/vrelserver/server.h"

namespace vrelserver {

Server::Server(vrel::Handler& handler, Options opts) : handler_(handler), opts_(std::move(opts)) {
  if (opts_.CollectStats) {
    opts_.Manager.Internal.statsCB = [this](std::string_view rpc) { return GetStats(rpc); };
  } else {
    opts_.Manager.Internal.statsCB = nullptr;
  }
}

vrelstats::Stats* Server::GetStats(std::string_view rpc) {
  if (opts_.KnownRPC && !opts_.KnownRPC(rpc)) return &other_;
  {
    mutex::ReaderLock lock(mu_);
    if (auto it = stats_.find(rpc); it != stats_.end()) return it->second.get();
  }
  mutex::WriterLock lock(mu_);
  // Looked up again, since another thread may have added the name between the two locks. Records
  // are never erased, so the pointer stays valid once unlocked.
  auto it = stats_.find(rpc);
  if (it != stats_.end()) return it->second.get();
  if (!opts_.KnownRPC && stats_.size() >= kMaxStatsNames) return &other_;
  return stats_.emplace(std::string(rpc), std::make_unique<vrelstats::Stats>()).first->second.get();
}

std::map<std::string, vrelstats::Snapshot> Server::Stats() {
  std::map<std::string, vrelstats::Snapshot> out;
  mutex::ReaderLock lock(mu_);
  for (const auto& [name, s] : stats_) out[name] = s->AtomicClone();
  return out;
}

}  // namespace vrelserver
