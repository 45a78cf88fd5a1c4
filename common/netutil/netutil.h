// Connection helpers: close tracking (counts closed and leaked connections) and the TCP user
// time-out setter, which has no effect on this platform.
#pragma once

#include <atomic>
#include <memory>

#include "platform/errs/errs.h"
#include "platform/net/net.h"
#include "platform/timeutil/timeutil.h"

namespace netutil {

// Wraps a connection; every operation but Close goes straight to it. Close counts the event
// "connection_closed" each time; the wrapped connection itself is closed only once, and later
// calls return the first close's result. A wrapper destroyed without Close counts
// "connection_leaked" and closes the connection then.
class CloseTrackingConn final : public net::ForwardingConn<> {
 public:
  explicit CloseTrackingConn(std::unique_ptr<net::Conn> conn) : ForwardingConn(std::move(conn)) {}
  ~CloseTrackingConn() override;
  CloseTrackingConn(const CloseTrackingConn&) = delete;
  CloseTrackingConn& operator=(const CloseTrackingConn&) = delete;

  errs::Error Close() override;

  // The wrapped connection, owned by this wrapper.
  net::Conn* NetConn() const { return conn_.get(); }

 private:
  std::once_flag close_once_;
  errs::Error close_err_;  // written once under close_once_
  std::atomic<bool> closed_{false};
};

std::unique_ptr<CloseTrackingConn> TrackClose(std::unique_ptr<net::Conn> conn);

// Sets TCP_USER_TIMEOUT where the platform has it; on this platform a no-op without error.
errs::Error SetUserTimeout(net::FdConn& conn, timeutil::Duration timeout);

}  // namespace netutil
