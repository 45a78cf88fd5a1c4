/*
 * Counts closed and leaked connections in one metrics scope, and lets Close and the destructor
 * share a once flag so that the wrapped connection is closed a single time.
 */
#include "common/netutil/netutil.h"

#include <mutex>

#include "platform/metrics/metrics.h"

namespace netutil {
namespace {

metrics::Scope& Scope() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("netutil");
  return scope;
}

}  // namespace

CloseTrackingConn::~CloseTrackingConn() {
  if (!closed_.load()) {
    Scope().GetMeter("connection_leaked").Mark();
    std::call_once(close_once_, [this] { close_err_ = conn_->Close(); });
  }
}

errs::Error CloseTrackingConn::Close() {
  closed_.store(true);
  Scope().GetMeter("connection_closed").Mark();
  // The descriptor is released once, whatever the number of calls.
  std::call_once(close_once_, [this] { close_err_ = conn_->Close(); });
  // call_once returns only after the first close has finished, so a concurrent caller also reads a
  // complete result here.
  return close_err_;
}

std::unique_ptr<CloseTrackingConn> TrackClose(std::unique_ptr<net::Conn> conn) {
  return std::make_unique<CloseTrackingConn>(std::move(conn));
}

errs::Error SetUserTimeout(net::FdConn&, timeutil::Duration) { return {}; }

}  // namespace netutil
