// Connectors: what makes the encrypted connection a client connection runs over.
//
// TCPConnector dials TCP, optionally puts the 8-byte connection header "VREL!!!1" in front of
// its first write, and runs the TLS client handshake. HybridConnector holds named candidate
// connectors with priorities, races them on every dial and keeps the best success. A
// process-wide registry of connector types tells a new HybridConnector which candidates to
// make; it starts with "tcp" (priority 10), and servers may register more at start.
//
// The connection of a TLS dial is, from the socket outwards: TCP socket, close tracking,
// pacing (TimedConn), header connection, TLS client connection (TLSConnWrapper).
//
// Connector settings are plain fields without a lock: set them before the first dial.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory/size.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/net/net.h"
#include "platform/timeutil/timeutil.h"
#include "platform/tls/tls.h"

namespace rpc {

extern const errs::Class kError;  // "rpc"

// A connection made by a connector: a network connection that reports its TLS state.
class ConnectorConn : public net::Conn {
 public:
  virtual tls::ConnectionState ConnectionState() const = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual errs::Result<std::unique_ptr<ConnectorConn>> DialContext(const context::Context& ctx,
                                                                    std::shared_ptr<const tls::Config> config,
                                                                    std::string_view address) = 0;
};

// Connectors that can also dial without encryption (the Noise route).
class UnencryptedConnector {
 public:
  virtual ~UnencryptedConnector() = default;
  // With the connection header of the connector, when it sends one.
  virtual errs::Result<std::unique_ptr<net::Conn>> DialContextUnencrypted(const context::Context& ctx,
                                                                          std::string_view address) = 0;
  virtual errs::Result<std::unique_ptr<net::Conn>> DialContextUnencryptedUnprefixed(const context::Context& ctx,
                                                                                    std::string_view address) = 0;
};

// Optional settings a candidate may take.
class TransferRateSetter {
 public:
  virtual ~TransferRateSetter() = default;
  virtual void SetTransferRate(memory::Size rate) = 0;
};
class VRELMuxHeaderSetter {
 public:
  virtual ~VRELMuxHeaderSetter() = default;
  virtual void SetSendVRELMuxHeader(bool enabled) = 0;
};

// Dials (network, address); used in place of the standard TCP dial.
using DialFunc = std::function<errs::Result<std::unique_ptr<net::Conn>>(const context::Context& ctx,
                                                                        std::string_view network,
                                                                        std::string_view address)>;

using ConnectorFactory = std::function<std::shared_ptr<Connector>()>;

// Adds a connector type to the process-wide registry, or replaces the factory and priority of
// the entry of that name where it stands. Priorities are positive; higher wins a race.
void RegisterCandidateConnectorType(std::string name, ConnectorFactory factory, int priority);

struct CandidateConnectorType {
  std::string name;
  ConnectorFactory factory;
  int priority = 0;
};
// A copy of the registry, in order.
std::vector<CandidateConnectorType> CandidateConnectorTypes();

// Restricts dials to the connector of that name; "" restricts nothing.
context::Context WithForcedKind(const context::Context& ctx, std::string kind);
// The forced connector name, "" when none.
std::string ForcedKind(const context::Context& ctx);
// Background quality of service for the TCP dial.
context::Context WithBackgroundQoS(const context::Context& ctx, bool on);
bool BackgroundQoS(const context::Context& ctx);
// The node may be dialled with TCP fast open and several attempts (read by no connector here).
context::Context WithTCPFastOpenMultidial(const context::Context& ctx, bool on);
bool TCPFastOpenMultidial(const context::Context& ctx);

// The value of QUARN_RPC_SET_LINGER_0, read once.
bool LingerZero();
// How the switch reads a value: 1, t, T, true, TRUE and True are on; anything else, unset
// (nullptr) and empty included, is off.
bool ParseLingerZero(const char* value);
// For tests: overrides the switch.
void SetLingerZeroForTesting(bool on);

// Paces reads and writes to `rate` bytes per second; 0 or less: no pacing and no clock reads.
// An interrupted read paces nothing.
class TimedConn final : public net::ForwardingConn<> {
 public:
  TimedConn(std::unique_ptr<net::Conn> conn, memory::Size rate) : ForwardingConn(std::move(conn)), rate_(rate) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  net::Conn* NetConn() const { return conn_.get(); }

 private:
  void Pace(std::chrono::steady_clock::time_point start, size_t n) const;

  memory::Size rate_;
};

// A TLS client connection whose Close closes the connection beneath without a closing alert.
class TLSConnWrapper final : public net::ForwardingConn<std::unique_ptr<tls::Conn>, ConnectorConn> {
 public:
  TLSConnWrapper(std::unique_ptr<tls::Conn> conn, net::Conn* underlying)
      : ForwardingConn(std::move(conn)), underlying_(underlying) {}
  errs::Error Close() override { return underlying_->Close(); }
  tls::ConnectionState ConnectionState() const override { return conn_->State(); }
  // The unencrypted connection, owned by the TLS connection.
  net::Conn* NetConn() const { return underlying_; }

 private:
  net::Conn* underlying_;
};

class TCPConnector final : public Connector,
                           public UnencryptedConnector,
                           public TransferRateSetter,
                           public VRELMuxHeaderSetter {
 public:
  timeutil::Duration TCPUserTimeout{0};
  memory::Size TransferRate{0};
  bool SendVRELMuxHeader = true;

  explicit TCPConnector(DialFunc provided = nullptr) : provided_(std::move(provided)) {}

  errs::Result<std::unique_ptr<ConnectorConn>> DialContext(const context::Context& ctx,
                                                            std::shared_ptr<const tls::Config> config,
                                                            std::string_view address) override;
  errs::Result<std::unique_ptr<net::Conn>> DialContextUnencrypted(const context::Context& ctx,
                                                                  std::string_view address) override;
  errs::Result<std::unique_ptr<net::Conn>> DialContextUnencryptedUnprefixed(const context::Context& ctx,
                                                                            std::string_view address) override;
  void SetTransferRate(memory::Size rate) override { TransferRate = rate; }
  void SetSendVRELMuxHeader(bool enabled) override { SendVRELMuxHeader = enabled; }

 private:
  errs::Result<std::unique_ptr<net::Conn>> LowLevelDial(const context::Context& ctx, std::string_view address);

  DialFunc provided_;
};

// TCPUserTimeout 15 minutes, no pacing, the connection header on.
std::shared_ptr<TCPConnector> NewDefaultTCPConnector(DialFunc provided = nullptr);

class HybridConnector final : public Connector, public UnencryptedConnector {
 public:
  struct Candidate {
    std::string name;
    std::shared_ptr<Connector> connector;
    int priority = 0;
  };

  HybridConnector() = default;

  errs::Result<std::unique_ptr<ConnectorConn>> DialContext(const context::Context& ctx,
                                                            std::shared_ptr<const tls::Config> config,
                                                            std::string_view address) override;
  errs::Result<std::unique_ptr<net::Conn>> DialContextUnencrypted(const context::Context& ctx,
                                                                  std::string_view address) override;
  errs::Result<std::unique_ptr<net::Conn>> DialContextUnencryptedUnprefixed(const context::Context& ctx,
                                                                            std::string_view address) override;

  void AddCandidateConnector(std::string name, std::shared_ptr<Connector> connector, int priority);
  void RemoveCandidateConnector(std::string_view name);
  void SetTransferRate(memory::Size rate);
  void SetSendVRELMuxHeader(bool enabled);
  const std::vector<Candidate>& Candidates() const { return connectors_; }

 private:
  UnencryptedConnector* PickUnencrypted(const context::Context& ctx) const;

  std::vector<Candidate> connectors_;
};

// One candidate per registry entry, in registry order.
std::shared_ptr<HybridConnector> NewHybridConnector();

}  // namespace rpc
