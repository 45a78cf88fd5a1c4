// QUIC for the RPC layer: one QUIC connection carries exactly one bidirectional stream, and the
// pair is presented as an ordinary connection (rpc::ConnectorConn).
//
// Listener serves a UDP socket (the listening server's, on its TCP port); Connector dials for
// clients and is registered under "quic" (priority 20) by Init at program start.
// Every connection has ALPN "quarn"; peers are judged by the TLS configuration's own hook, as
// over TCP. The transport beneath is quicnet's: its event loop does the I/O, callers block.
//
// Threads: a Conn may be read and written from two threads; its stream accept runs once
// (guarded by `once_`). Listener::Accept and Close may run on different threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/memory/size.h"
#include "common/rpc/connector.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/loop/loop.h"
#include "platform/mutex/mutex.h"
#include "platform/quicnet/quicnet.h"
#include "platform/tls/tls.h"
#include "platform/udp/udp.h"

namespace quic {

extern const errs::Class kError;  // "quic"

inline constexpr std::string_view kALPN = "quarn";
// The most event loops one connector's connections run on.
inline constexpr size_t kClientLoops = 4;

// The system's connection-reset error ("connection reset by peer").
const errs::Error& ErrConnectionReset();

using Config = quicnet::Settings;

// The connection closed by the peer with application code 0 (a normal end).
bool isSessionSuccessfulExit(const errs::Error& err);

class Conn final : public rpc::ConnectorConn {
 public:
  explicit Conn(std::unique_ptr<quicnet::Conn> session) : session_(std::move(session)) {}

  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  // Closes with application code 0 and an empty reason, after what was written has gone out
  // (bounded by the settings' close_linger).
  errs::Error Close() override;
  bool EnableInterrupt() override { return true; }
  void Interrupt() override { session_->Interrupt(); }
  std::string LocalAddr() const override { return session_->LocalAddr(); }
  std::string RemoteAddr() const override { return session_->RemoteAddr(); }
  tls::ConnectionState ConnectionState() const override { return session_->State(); }

  // The loop-side face (quicnet::Conn's), for a consumer on the listener's loop; loop thread
  // only, instead of Read and Write. The same code-0 rules: the peer's normal close reads as the
  // end of input and fails a write as a reset.
  loop::Loop& Loop() const { return session_->Loop(); }
  void OnReady(std::function<void()> ready) { session_->OnReady(std::move(ready)); }
  errs::Result<size_t> TryRead(std::span<uint8_t> buf);
  bool Readable() const { return session_->Readable(); }
  errs::Result<size_t> TryWrite(std::span<const uint8_t> data);

  // time_point::max(): none.
  errs::Error SetDeadline(std::chrono::steady_clock::time_point t);
  errs::Error SetReadDeadline(std::chrono::steady_clock::time_point t);
  errs::Error SetWriteDeadline(std::chrono::steady_clock::time_point t);

 private:
  // The stream: the dialled one, or the peer's first, accepted once.
  errs::Error getStream();
  // Failures as callers see them: the peer's code-0 close ends reads and resets writes; the
  // peer's stream reset is a connection reset both ways, so the RPC layers treat it as TCP's.
  errs::Error ReadError(const errs::Error& err) const;
  errs::Error WriteError(const errs::Error& err, std::string_view op) const;
  errs::Error ResetError(const errs::Error& err, std::string_view op) const;

  std::once_flag once_;
  errs::Error acceptErr_;  // written once under once_, read after it
  std::unique_ptr<quicnet::Conn> session_;
};

class Listener {
 public:
  // The QUIC listener on `socket` (bound, not connected). `settings` default: idle time-out
  // 1 minute. `loop` runs the socket (nullptr: a loop of the listener's own). `group`: the
  // listeners of the other sockets sharing the port, if any.
  static errs::Result<std::unique_ptr<Listener>> NewListener(std::unique_ptr<udp::Socket> socket,
                                                             std::shared_ptr<const tls::Config> tls_config,
                                                             std::optional<Config> settings = std::nullopt,
                                                             loop::Loop* loop = nullptr,
                                                             std::shared_ptr<quicnet::ListenerGroup> group = nullptr);
  ~Listener();

  // The next connection; it has no stream yet.
  errs::Result<std::unique_ptr<Conn>> Accept(const context::Context& ctx);
  // Closes the QUIC listener, then the socket; the socket's close error.
  errs::Error Close();
  std::string Addr() const;
  // From now on every connection goes to `fn`, on the listener's loop thread, instead of to
  // Accept; it has no stream yet.
  void ServeOnLoop(std::function<void(std::unique_ptr<Conn>)> fn);

 private:
  Listener(std::unique_ptr<quicnet::Listener> l, std::unique_ptr<udp::Socket> c)
      : listener_(std::move(l)), conn_(std::move(c)) {}
  std::unique_ptr<quicnet::Listener> listener_;
  std::unique_ptr<udp::Socket> conn_;
  std::once_flag closed_;
  errs::Error close_err_;
};

// Its connections run on its own client loops (started by the first dial, a few in all), which
// live until the connector and every connection it dialled are gone.
class Connector final : public rpc::Connector, public rpc::TransferRateSetter {
 public:
  explicit Connector(Config config) : config_(config) {}

  errs::Result<std::unique_ptr<rpc::ConnectorConn>> DialContext(const context::Context& ctx,
                                                                std::shared_ptr<const tls::Config> tls_config,
                                                                std::string_view address) override;
  memory::Size TransferRate() const { return transferRate_; }
  void SetTransferRate(memory::Size rate) override { transferRate_ = rate; }

 private:
  memory::Size transferRate_{0};  // set before the first dial
  Config config_;
  std::shared_ptr<quicnet::ClientLoops> loops_ = std::make_shared<quicnet::ClientLoops>(kClientLoops);
  mutex::Mutex mu_;
  std::weak_ptr<const tls::Config> alpn_from_ GUARDED_BY(mu_);  // the configuration last dialled with
  std::shared_ptr<const tls::Config> alpn_ GUARDED_BY(mu_);     // its "quarn" form
};

// Idle time-out 15 minutes, keep-alive every 15 seconds, no rate limit.
std::shared_ptr<Connector> NewDefaultConnector();

// Program start-up: registers "quic" (priority 20) among the candidate connectors.
void Init();

// Counts "quic_connection_closed" on Close, and "quic_connection_leaked" (and closes) when
// dropped unclosed.
class closeTrackingConn final : public net::ForwardingConn<std::unique_ptr<rpc::ConnectorConn>, rpc::ConnectorConn> {
 public:
  explicit closeTrackingConn(std::unique_ptr<rpc::ConnectorConn> c) : ForwardingConn(std::move(c)) {}
  ~closeTrackingConn() override;
  errs::Error Close() override;
  tls::ConnectionState ConnectionState() const override { return conn_->ConnectionState(); }

 private:
  std::atomic<bool> closed_{false};
};
std::unique_ptr<rpc::ConnectorConn> TrackClose(std::unique_ptr<rpc::ConnectorConn> c);

// Paces Read and Write to `rate` bytes per second; 0 or less: untimed.
class timedConn final : public net::ForwardingConn<std::unique_ptr<rpc::ConnectorConn>, rpc::ConnectorConn> {
 public:
  timedConn(std::unique_ptr<rpc::ConnectorConn> c, memory::Size rate) : ForwardingConn(std::move(c)), rate_(rate) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  tls::ConnectionState ConnectionState() const override { return conn_->ConnectionState(); }
  // The time an operation of n bytes must take at least.
  static std::chrono::nanoseconds MinDuration(size_t n, int64_t rate);

 private:
  void Pace(std::chrono::steady_clock::time_point start, size_t n) const;
  memory::Size rate_;
};

}  // namespace quic
