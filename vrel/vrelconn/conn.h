// Conn: the client end of one vrel connection.
//
// Each unary call takes a stream of the connection's manager (one at a time), writes the
// invoke metadata of its context when there is any, the Invoke and the encoded request without
// flushing, closes its sending side (one flush: the call leaves in one write when it fits the
// writer's buffer) and reads the response. Several threads may call one Conn; calls run one
// after another. mu_ guards wbuf_ (the reusable request buffer) and the statistics map.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/vrel.h"
#include "vrel/vrelmanager/manager.h"
#include "vrel/vrelstats/stats.h"
#include "vrel/vrelstream/stream.h"

namespace vrelconn {

struct Options {
  vrelmanager::Options Manager;
  bool CollectStats = false;
};

class Conn : public vrel::Conn {
 public:
  // Owns the transport from here on; starts the manager's threads.
  Conn(std::shared_ptr<vrel::Transport> tr, Options opts);
  ~Conn() override;

  errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                     const vrel::Message& in, vrel::Message& out) override;
  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                        const vrel::Encoding& enc) override;
  errs::Error Close() override { return man_->Close(); }
  const vrelsignal::Signal& Closed() const override { return man_->Closed(); }
  std::shared_ptr<const vrelsignal::Signal> Unblocked() const { return man_->Unblocked(); }
  vrel::Transport& Transport() const { return *tr_; }
  // A copy of the counters per rpc name; empty without CollectStats.
  std::map<std::string, vrelstats::Snapshot> Stats();

 private:
  vrelstats::Stats* GetStats(std::string_view rpc);

  std::shared_ptr<vrel::Transport> tr_;
  std::mutex mu_;
  std::vector<uint8_t> wbuf_;  // guarded by mu_
  std::map<std::string, std::unique_ptr<vrelstats::Stats>, std::less<>> stats_;  // guarded by mu_
  std::unique_ptr<vrelmanager::Manager> man_;
};

}  // namespace vrelconn
