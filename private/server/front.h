// The front of the listening server: accepts connections on event loops and carries each one
// through its connection header and its TLS or Noise handshake without a thread of its own, so
// that silent, header-only and slow peers cost a descriptor and a few kilobytes, not threads.
//
// A connection's way: accept (counted as "incoming_connection", tracked for closing) -> the
// 8-byte header, which picks the route -> on the TLS route the first ClientHello goes through
// the debouncer's validator when there is one, then the TLS handshake on an I/O-free engine (the
// peer hook runs inside it) -> on the Noise route message 1 is read and answered -> the
// established connection is handed, with the codec of its route (TLS records, Noise frames), to
// its route's RPC server, which serves it on the same loop. The plain route (the private port's
// "VREL!!!1") hands the socket over right after the header. Any other header, a failed
// handshake, and a peer that has not finished by the handshake time-out are closed.
//
// Threads: connections in the front live on the loop the front placed them on (FrontOptions) and
// are touched only there; the acceptors live on loop 0. Listen and Shutdown may be called from any
// thread; the pool must outlive the front, and Shutdown must run before the pool stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/rpc/noise/noise.h"
#include "platform/errs/errs.h"
#include "platform/loop/loop.h"
#include "platform/mutex/mutex.h"
#include "platform/net/net.h"
#include "platform/tls/tls.h"
#include "private/server/debounce/debounce.h"
#include "vrel/vrelserver/loopconn.h"

namespace server {

// Takes an established connection on the loop it is on (called on that loop's thread): the
// socket, its owner and the codec of its route. The RPC server's ServeOnLoop.
using Serve = std::function<void(loop::Loop& loop, int fd, std::unique_ptr<net::Conn> conn,
                                 std::unique_ptr<vrelserver::Codec> codec)>;

// What one listening port routes where; routes left empty close their connections.
struct Port {
  int fd = -1;  // the listening socket; the front makes it non-blocking and never closes it
  std::string network = "tcp";
  std::string addr;
  std::shared_ptr<const tls::Config> tls;  // "VREL!!!1" over TLS
  Serve tls_serve;
  const noise::Config* noise = nullptr;  // "VREL!N!1"
  Serve noise_serve;
  Serve plain_serve;  // "VREL!!!1" without TLS
  debounce::Validator validator;  // first TLS ClientHello and Noise message 1, when set
};

// What a call on the TLS route finds as its transport (vrelctx::TransportFromContext): the
// peer's verified chain. The connection's bytes belong to its loop: it cannot be read or
// written from a handler.
class TLSPeer final : public net::ByteStream {
 public:
  // The chain is the engine's, which outlives this.
  explicit TLSPeer(const std::vector<tls::DER>& chain) : chain_(chain) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  errs::Error Close() override { return {}; }
  const std::vector<tls::DER>& PeerCertificates() const { return chain_; }

 private:
  const std::vector<tls::DER>& chain_;
};

// The TLS route's codec: records through the connection's engine.
std::unique_ptr<vrelserver::Codec> NewTLSCodec(std::unique_ptr<tls::Engine> engine);
// The Noise route's codec: frames through the transport of the handshake.
std::unique_ptr<vrelserver::Codec> NewNoiseCodec(noise::Accepted accepted);

struct FrontOptions {
  // From accept to a finished handshake; 0 or less: no limit.
  std::chrono::milliseconds handshake_timeout{std::chrono::minutes(2)};
  // Pause after a temporary accept failure (out of descriptors...) before accepting again.
  std::chrono::milliseconds accept_backoff{50};
  // A new connection goes to the first loop that watches fewer descriptors than this, so that a
  // few busy connections share a loop that then rarely sleeps instead of each waking a loop of
  // its own per call; once every loop has this many, to the loop with fewest. 0: round robin.
  size_t conns_per_loop = 4;
};

class Front {
 public:
  Front(loop::Pool& pool, FrontOptions opts);
  // Shuts down when Shutdown has not run; the pool must not run any more by then.
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Starts accepting on the port. An accept failure that is not temporary stops that port and
  // goes to on_fail (on loop 0).
  void Listen(Port port, std::function<void(errs::Error)> on_fail);
  // Stops accepting and closes every connection still in the front; waits until that is done.
  void Shutdown();

  // Connections in the front now (an estimate while the loops run).
  size_t Pending() const { return pending_count_.load(std::memory_order_relaxed); }

 private:
  class Acceptor;
  class Conn;

  void Start(size_t loop_index, std::shared_ptr<const Port> port, int fd, std::unique_ptr<net::Conn> conn);
  void Forget(size_t loop_index, Conn* c);
  // The loop index for a connection just accepted; any thread.
  size_t Place();

  loop::Pool& pool_;
  FrontOptions opts_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> pending_count_{0};
  std::atomic<bool> shut_{false};
  std::vector<std::unordered_set<Conn*>> pending_;  // by loop index; each touched by its loop only
  std::vector<Acceptor*> acceptors_;                // loop 0 only
  // Connections posted to a loop and not yet started there, by loop index.
  std::unique_ptr<std::atomic<size_t>[]> incoming_;
};

// Raises the soft limit on open descriptors to the hard limit; returns the limit in force.
errs::Result<uint64_t> RaiseOpenFileLimit();

}  // namespace server
