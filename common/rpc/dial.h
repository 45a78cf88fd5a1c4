// The node dialer: turns a node URL into a lazy connection handle on which RPC calls to that
// node are made. Every dial makes the QUIC rollout decision, takes the Noise route for
// replay-safe dials to nodes that publish a Noise key and TLS over TCP otherwise, and gets its
// handle from the connection pool; the connection itself is made by the first call on the
// handle, under that call's context.
//
// A Dialer is a value; DialNode works on a copy and may run on many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/identity/identity.h"
#include "common/peertls/tlsopts/tlsopts.h"
#include "common/quarn/nodeurl.h"
#include "common/rpc/connector.h"
#include "common/rpc/noise/noise.h"
#include "common/rpc/rpcpool/rpcpool.h"
#include "vrel/vrelconn/conn.h"

namespace rpc {

struct DialOptions {
  // The calls may be replayed safely, which permits the Noise route.
  bool ReplaySafe = false;
  bool ForceTCPFastOpenMultidialSupport = false;
};

// The handle DialNode gives: the call wrappers around the pool's handle, and the peer's
// identity once a connection has been made.
class Conn final : public rpcpool::Conn {
 public:
  explicit Conn(std::shared_ptr<rpcpool::Conn> chain) : chain_(std::move(chain)) {}
  errs::Error Close() override { return chain_->Close(); }
  const vrelsignal::Signal& Closed() const override { return chain_->Closed(); }
  errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const vrel::Encoding& enc,
                     const vrel::Message& in, vrel::Message& out) override {
    return chain_->Invoke(ctx, rpc, enc, in, out);
  }
  errs::Result<std::shared_ptr<vrel::Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                        const vrel::Encoding& enc) override {
    return chain_->NewStream(ctx, rpc, enc);
  }
  errs::Error ForceState(const context::Context& ctx) override { return chain_->ForceState(ctx); }
  std::optional<tls::ConnectionState> State() const override { return chain_->State(); }
  // Fails with "unknown identity: need to communicate first" before the first connection.
  errs::Result<identity::PeerIdentity> PeerIdentity() const;

 private:
  std::shared_ptr<rpcpool::Conn> chain_;
};

struct Dialer {
  // Builds the client TLS configuration of each TLS dial; a TLS dial without it fails.
  std::shared_ptr<const tlsopts::Options> TLSOptions;
  // Carried; no dial path reads it.
  std::shared_ptr<const tls::Config> HostnameTLSConfig;
  // Bounds the pool acquisition; 0 or less: no bound.
  timeutil::Duration DialTimeout{0};
  // Wait before every connection attempt; 0 or less: none.
  timeutil::Duration DialLatency{0};
  // Shared pool; absent: each handle gets a private pool.
  std::shared_ptr<rpcpool::Pool> Pool;
  vrelconn::Options ConnectionOptions;
  bool AttemptBackgroundQoS = false;
  std::shared_ptr<rpc::Connector> Connector;

  errs::Result<std::shared_ptr<Conn>> DialNode(const context::Context& ctx, const quarn::NodeURL& url,
                                               DialOptions opts) const;
  // DialNode with both options off.
  errs::Result<std::shared_ptr<Conn>> DialNodeURL(const context::Context& ctx, const quarn::NodeURL& url) const {
    return DialNode(ctx, url, DialOptions{});
  }

  // One Noise connection; used by the dial function of the Noise route.
  errs::Result<rpcpool::DialResult> DialNoiseConn(const context::Context& ctx, const std::string& address,
                                                  const quarn::NoiseInfo& info) const;
  // One encrypted connection; used by the dial functions of the TLS route.
  errs::Result<rpcpool::DialResult> DialEncryptedConn(const context::Context& ctx, const std::string& address,
                                                      std::shared_ptr<const tls::Config> config) const;
};

// The initiator side of a Noise handshake with the node: the suite of its protocol number, a
// fresh static key pair, and the node's key as the expected responder key. Protocol 0 fails with
// "unset noise protocol".
errs::Result<noise::Config> GenerateInitiatorConf(const quarn::NoiseInfo& info);

// TLS options given; DialTimeout 20 s, default manager options, a new HybridConnector.
Dialer NewDefaultDialer(std::shared_ptr<const tlsopts::Options> tls_options);
// Writer buffer 64000, split size 7936, soft cancel on, no inactivity timeout.
vrelmanager::Options NewDefaultManagerOptions();

// A context whose dials use this rollout percentage instead of the process-wide one.
context::Context WithQUICRolloutPercent(const context::Context& ctx, int percent);
std::optional<int> QUICRolloutPercent(const context::Context& ctx);
// The process-wide percentage from QUARN_QUIC_ROLLOUT_PERCENT (-1 when unset or not a number).
int ProcessQUICRolloutPercent();
// Reads a percentage as the environment setting is read.
int ParseRolloutPercent(const char* value);
// Whether a dial to the node may use QUIC.
bool CheckQUICRolloutState(const context::Context& ctx, const quarn::NodeID& id);
// The nodes that may always use QUIC unless the percentage is below 0.
bool InAlwaysQUICSet(const quarn::NodeID& id);
void SetAlwaysQUICSetForTesting(std::vector<quarn::NodeID> ids);

}  // namespace rpc
