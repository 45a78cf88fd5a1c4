// Noise for the RPC layer: protocol numbers to handshake settings, the node's responder
// configuration (a static key derived from its identity key), and Noise connections over a
// byte stream with the system's framing: every message as 0x80, a 3-byte big-endian length and
// the message.
//
// Conn: the handshake runs on the first Read or Write, under one lock, bounded by the handshake
// time-out (the underlying connection is closed when it passes); afterwards one reader and one
// writer run independently. A frame longer than a Noise message can be is refused before
// anything is allocated for it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/identity/identity.h"
#include "common/pb/pb.pb.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/net/net.h"
#include "platform/noise/noise.h"

namespace noise {

// Errors of this package are in noise::kError ("noise").


// The longest Noise message: 65535 bytes of payload plus the handshake's keys and tags.
inline constexpr size_t kMaxMessage = 65535 + 128;
inline constexpr size_t kMaxFrameLength = (1u << 24) - 1;

// Checks the first handshake message of an accepted connection (peer address, message bytes);
// an error fails the handshake.
using ResponderFirstMessageValidator = std::function<errs::Error(const std::string& addr, std::span<const uint8_t> msg)>;

errs::Result<Config> ProtoToConfig(pb::NoiseProtocol proto);
// The responder configuration of a node: the same static key pair for the same identity,
// whatever the protocol.
errs::Result<Config> GenerateServerConf(pb::NoiseProtocol proto, const identity::FullIdentity& ident);

// One framed message onto buf.
errs::Error AppendFrame(std::vector<uint8_t>& buf, std::span<const uint8_t> msg);
inline constexpr size_t kFrameHeader = 4;
// The message length a frame header announces: fails with "unknown message header" without the
// 0x80 marker, and with "message too large: %d" past the longest Noise message, before anything
// is allocated for it.
errs::Result<size_t> FrameLength(std::span<const uint8_t, kFrameHeader> header);

// A responder's handshake once message 1 has arrived: what goes back and what the connection
// goes on with.
struct Accepted {
  std::vector<uint8_t> reply;  // message 2, framed
  Transport transport;
  std::vector<uint8_t> payload;      // what message 1 carried for the reader
  std::vector<uint8_t> peer_static;  // the initiator's static key
};
// Processes message 1 (without its frame header), runs the validator on it, and makes message 2
// with no payload (the responder's application reads first).
errs::Result<Accepted> Respond(const Config& config, std::span<const uint8_t> m1,
                               const ResponderFirstMessageValidator& validator, const std::string& addr);

class Conn final : public net::Conn {
 public:
  Conn(std::unique_ptr<net::Conn> conn, Config config, ResponderFirstMessageValidator validator,
       std::chrono::milliseconds handshake_timeout);
  // A responder whose handshake ran elsewhere (on an event loop); message 2 has been sent.
  Conn(std::unique_ptr<net::Conn> conn, Accepted accepted);
  ~Conn() override;

  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  errs::Error Close() override { return conn_->Close(); }
  // Reads are not interruptible (EnableInterrupt stays false): a read stopped inside a frame
  // would lose the part of it already taken from the stream.
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // The peer's static public key; empty before the handshake.
  std::vector<uint8_t> PeerStatic();

 private:
  // Runs the handshake once; `first` is what the caller writes (the initiator sends up to 65535
  // bytes of it in message 1) and `consumed` reports how much of it went.
  errs::Error Handshake(std::span<const uint8_t> first, size_t* consumed);
  errs::Result<std::vector<uint8_t>> ReadFrame();

  std::unique_ptr<net::Conn> conn_;
  Config config_;
  ResponderFirstMessageValidator validator_;
  const std::chrono::milliseconds timeout_;

  std::mutex hs_mu_;  // the handshake; guards hs_err_ and peer_static_
  std::atomic<bool> hs_done_{false};
  errs::Error hs_err_;
  std::vector<uint8_t> peer_static_;

  std::mutex read_mu_;  // one reader; guards recv_, pending_, pos_, hdr_
  CipherState recv_;
  std::vector<uint8_t> pending_;  // decrypted bytes not read yet
  size_t pos_ = 0;
  std::vector<uint8_t> msg_;  // reusable frame buffer

  std::mutex write_mu_;  // one writer; guards send_ and out_
  CipherState send_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> ct_;
};

// Makes a responder Conn of every connection the inner listener accepts; owns nothing but the
// pointer it is given, which must outlive it.
class Listener final : public net::Listener {
 public:
  Listener(net::Listener& inner, Config config, ResponderFirstMessageValidator validator,
           std::chrono::milliseconds handshake_timeout)
      : inner_(inner), config_(std::move(config)), validator_(std::move(validator)), timeout_(handshake_timeout) {}
  errs::Result<std::unique_ptr<net::Conn>> Accept(const context::Context& ctx) override;
  errs::Error Close() override { return inner_.Close(); }
  std::string Addr() const override { return inner_.Addr(); }

 private:
  net::Listener& inner_;
  Config config_;
  ResponderFirstMessageValidator validator_;
  std::chrono::milliseconds timeout_;
};

}  // namespace noise
