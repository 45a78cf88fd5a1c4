// Connection pool: idle client connections kept for reuse under a connection key and the TLS
// options they were made with, and lazy handles that take a free connection (or dial one) for
// each call and give it back when the call has returned.
//
// A handle may be used from several threads: each call takes its own connection. stateMu_
// guards the TLS state the handle records at its first successful connection. A stream's
// connection goes back to the pool when the stream's context ends, by a callback of that
// context; no thread waits for it, and destroying the handle does not wait for the stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rpc/rpccache/rpccache.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/tls/tls.h"
#include "vrel/vrel.h"
#include "vrel/vrelsignal/signal.h"

namespace tlsopts {
struct Options;
}

namespace rpcpool {

// What a dial gives: one client connection (vrelconn::Conn provides it).
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual errs::Error Close() = 0;
  // The connection has ended.
  virtual bool IsClosed() const = 0;
  // No stream holds the connection.
  virtual bool IsUnblocked() const = 0;
  virtual errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                             const vrel::Message& in, vrel::Message& out) = 0;
  virtual errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                                const vrel::Encoding& enc) = 0;
};

struct DialResult {
  std::shared_ptr<RawConn> conn;
  std::optional<tls::ConnectionState> state;  // absent for connections without TLS
};
using DialFunc = std::function<errs::Result<DialResult>(const context::Context& ctx)>;

// What a pool hands out.
class Conn : public vrel::Conn {
 public:
  // Connects when no TLS state is recorded yet, to learn the peer's certificates.
  virtual errs::Error ForceState(const context::Context& ctx) = 0;
  virtual std::optional<tls::ConnectionState> State() const = 0;
};

struct Options {
  int Capacity = 0;
  int KeyCapacity = 0;
  rpccache::Duration IdleExpiration{0};
  rpccache::Duration MaxLifetime{0};  // 0: unlimited
  std::string Name;
};

struct PoolKey {
  std::string key;
  const tlsopts::Options* tls_options = nullptr;
  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

struct PoolValue {
  std::shared_ptr<RawConn> conn;
  std::optional<tls::ConnectionState> state;
  rpccache::TimePoint created;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Options opts, std::shared_ptr<rpccache::Clock> clock);
  ~Pool();

  errs::Error Close();
  // A lazy handle; dials at once only when the context asks for it (WithForceDial).
  errs::Result<std::shared_ptr<Conn>> Get(const context::Context& ctx, std::string key,
                                          const tlsopts::Options* tls_options, DialFunc dial);
  size_t Cached() { return cache_.Cached(); }
  errs::Result<std::shared_ptr<Conn>> GetHandle(const context::Context& ctx, std::string key,
                                                const tlsopts::Options* tls_options, DialFunc dial, bool owns);

  // Takes a cached connection of the key or dials one.
  errs::Result<PoolValue> GetValue(const context::Context& ctx, const PoolKey& pk, const DialFunc& dial);
  void PutValue(const PoolKey& pk, PoolValue v) { cache_.Put(pk, std::move(v)); }

 private:
  std::string name_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<rpccache::Clock> clock_;
  rpccache::Cache<PoolKey, PoolValue> cache_;
};

std::shared_ptr<Pool> New(Options opts, std::shared_ptr<rpccache::Clock> clock = nullptr);

// Get of `pool`, or, without one, of a private pool of one connection that the handle owns and
// closes with itself.
errs::Result<std::shared_ptr<Conn>> Get(const std::shared_ptr<Pool>& pool, const context::Context& ctx,
                                        std::string key, const tlsopts::Options* tls_options, DialFunc dial);

// Context flags; nothing in this system sets them.
context::Context WithForceDial(const context::Context& ctx);
using DialerWrapper = std::function<DialFunc(const context::Context& ctx, DialFunc dial)>;
context::Context WithDialerWrapper(const context::Context& ctx, DialerWrapper wrapper);
// The wrapper's result when the context carries one, else dial itself.
DialFunc WrapDialer(const context::Context& ctx, DialFunc dial);

}  // namespace rpcpool
