// The listening server: owns a node's public (and optional private) TCP port and everything
// between an accepted socket and the RPC servers.
//
// The public port is split by 8-byte connection header: "VREL!!!1" is TLS (served by the
// `publicEndpointsAll` collection, whose router VREL() returns), "VREL!N!1" is Noise (served by
// the replay-safe collection), any other header is closed at once. The private port serves
// "VREL!!!1" without TLS. Unless DisableQUIC, UDP sockets on the public port (one per event
// loop, sharing the port) serve QUIC, whose connections go to the same collection as the TLS
// route.
//
// A peer that sends no header, or does not finish its TLS or Noise handshake, within
// HandshakeTimeout is closed, so it cannot hold a thread and a descriptor forever.
//
// Threads: Run starts a pool of event loops (one per core) that accept on both ports, carry
// every connection through its header and handshake (front.h) and then serve its calls on the
// same loop (vrelserver), and a worker pool for long calls; it joins all of them before it
// returns.
// Each QUIC socket runs on a loop of its own, and its connections are served on that loop like
// the TCP ones, with no thread of their own.
// `mu_` guards the start of Run and all of Close; Close waits for a running Run to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/experiment/experiment.h"
#include "common/peertls/tlsopts/tlsopts.h"
#include "common/rpc/noise/noise.h"
#include "common/rpc/rpctracing/rpctracing.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/logger/logger.h"
#include "platform/net/net.h"
#include "platform/tls/tls.h"
#include "platform/udp/udp.h"
#include "vrel/vrelmux/mux.h"
#include "vrel/vrelserver/server.h"

namespace server {

extern const errs::Class kError;  // "server"

struct Config {
  tlsopts::Config TLS;  // carried; the listening server reads nothing of it
  std::string Address = ":7777";
  std::string PrivateAddress = "127.0.0.1:7778";  // empty: no private listener
  bool DisableQUIC = false;
  bool DisableTCP = false;
  bool DebugLogTraffic = false;  // carried, not read
  bool TCPFastOpen = true;
  int TCPFastOpenQueue = 256;  // the option value on this platform (the queue length)
  bool DebouncingEnabled = true;
  // "auto" (aes when the cpu supports it, otherwise chacha), "aes" or "chacha"; empty is "auto".
  std::string NoiseCipher = "auto";
  // Longest time from accept to a read header and a finished TLS or Noise handshake.
  std::chrono::milliseconds HandshakeTimeout{std::chrono::minutes(2)};
  // Methods whose handlers may run long: they run on the worker pool, not on an event loop.
  std::function<bool(std::string_view rpc)> RunsLong;
  // Event loops and workers (started when needed); 0: one loop per core but two, and workers for
  // a quarter of the cores (at least 2).
  size_t Loops = 0;
  size_t Workers = 0;
};

// A TLS connection accepted by the server; the transport a handler finds in its call's context
// (vrelctx::TransportFromContext) on the TLS route. The server's front hands it over with its
// handshake done; over a connection that has not had one, the first read or write runs it,
// bounded by the time-out. An interrupt during the handshake does not end it; it goes to the
// first read after it.
class TLSConn final : public net::ForwardingConn<std::unique_ptr<tls::Conn>> {
 public:
  TLSConn(std::unique_ptr<tls::Conn> conn, std::chrono::milliseconds timeout);
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  tls::Conn& TLS() { return *conn_; }

 private:
  errs::Error Handshake();

  const std::chrono::milliseconds timeout_;
  std::atomic<bool> handshaken_{false};
};

// The TLS peer's chain (leaf first) of the connection a call came on; empty off the TLS route.
std::vector<tls::DER> PeerCertificates(const context::Context& ctx);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The router of the TLS route on the public port.
  vrelmux::Mux& VREL() { return all_->mux; }
  // The router of the Noise route (empty in the job queue server).
  vrelmux::Mux& ReplaySafeVREL() { return replay_safe_->mux; }
  // The router of the private port.
  vrelmux::Mux& PrivateVREL() { return private_->mux; }

  // Serves until ctx ends, Close is called or a listener fails.
  errs::Error Run(const context::Context& ctx);
  // Stops a running Run, waits for it, and closes the sockets; their close errors, joined.
  errs::Error Close();

  // The public address actually bound ("" with TCP off), and the private one.
  std::string Addr() const { return addr_; }
  std::string PrivateAddr() const;
  noise::Config& NoiseConfig() { return noise_conf_; }

 private:
  friend errs::Result<std::unique_ptr<Server>> New(logger::Logger log, std::shared_ptr<tlsopts::Options> tls_options,
                                                   Config config);

  // One router behind the experiment and tracing handlers, and its RPC server.
  struct EndpointCollection {
    explicit EndpointCollection(const Config& config);
    vrelmux::Mux mux;
    rpctracing::Handler tracing;
    experiment::Handler experiment;
    vrelserver::Server vrel;
  };

  Server(logger::Logger log, std::shared_ptr<tlsopts::Options> tls_options, Config config);

  logger::Logger log_;
  std::shared_ptr<tlsopts::Options> tls_options_;
  noise::Config noise_conf_;
  Config config_;
  bool fast_open_ = false;
  std::unique_ptr<net::Listener> public_tcp_;
  std::unique_ptr<net::Listener> private_tcp_;
  std::vector<std::unique_ptr<udp::Socket>> public_udp_;  // until Run makes the QUIC listeners over them
  std::string addr_;
  std::unique_ptr<EndpointCollection> replay_safe_;
  std::unique_ptr<EndpointCollection> all_;
  std::unique_ptr<EndpointCollection> private_;

  std::mutex mu_;  // guards the fields below; held by Close throughout
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
  context::Context done_;
  context::CancelFunc close_done_;
};

errs::Result<std::unique_ptr<Server>> New(logger::Logger log, std::shared_ptr<tlsopts::Options> tls_options,
                                          Config config);

// The public port's sockets as New binds them: the TCP listener (unless DisableTCP), then the UDP
// socket for QUIC on its port (unless DisableQUIC). With port "0" the port chosen for TCP may be
// taken for UDP (udp::IsAddressInUse): both are then made again, up to kPublicListenRetries
// times; any other failure closes what was made and is returned.
struct PublicSockets {
  std::unique_ptr<net::Listener> tcp;
  std::unique_ptr<udp::Socket> udp;
};
inline constexpr int kPublicListenRetries = 10;
using ListenTCPFunc = std::function<errs::Result<std::unique_ptr<net::Listener>>(std::string_view addr)>;
using ListenUDPFunc = std::function<errs::Result<std::unique_ptr<udp::Socket>>(std::string_view addr)>;
errs::Result<PublicSockets> ListenPublic(const Config& config, const ListenTCPFunc& listen_tcp,
                                         const ListenUDPFunc& listen_udp);

}  // namespace server
