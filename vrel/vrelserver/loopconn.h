// Connections served on an event loop: the RPC server's side of one established connection,
// driven by its loop thread through the protocol machine (vrelmanager::Machine), with no thread
// of its own.
//
// The loop reads the socket, turns what it read into protocol bytes with the connection's Codec
// (TLS records, Noise frames or nothing), feeds the machine and writes what the machine and the
// codec give back. Calls are served one at a time, in the order of their Invoke packets: a call
// is dispatched once its request has arrived; its handler runs on the loop thread, or on the
// server's worker pool when the server's options say its method may run long, so that no loop
// stalls on it. A handler on the loop sends its answer into the machine's buffer, and the loop
// writes the answer and the close of the sending side at once.
//
// Contexts: one cancellable child of the server's context per connection, its wake-up
// registered once. A call's context carries the connection's cache and transport values and
// the invoke metadata; for a handler on the worker pool it is a cancellable child that ends at
// once when the peer cancels the call or closes, or the connection's context ends.
//
// Threads: everything but a worker's handler runs on the connection's loop thread. A worker's
// stream operations are carried out on the loop (posted, and waited for), so the machine is
// only ever touched by its loop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/errs/errs.h"
#include "vrel/vrel.h"

namespace vrelserver {

// The byte transformation of an established connection, run on its loop.
class Codec {
 public:
  virtual ~Codec() = default;
  // Bytes read from the socket (empty to take what the handshake left behind): protocol bytes
  // are appended to `plain`, bytes that must go back to the peer (alerts, key updates) to
  // `wire`. An error fails the connection.
  virtual errs::Error Decode(std::span<const uint8_t> in, std::vector<uint8_t>& plain, std::vector<uint8_t>& wire) = 0;
  // The socket's end of input; what it means for the protocol (errs::Eof() for a clean end).
  virtual errs::Error DecodeEof(std::vector<uint8_t>& plain) {
    (void)plain;
    return errs::Eof();
  }
  // Protocol bytes to send: their wire form is appended to `wire`.
  virtual errs::Error Encode(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) = 0;
  // What to send before the socket is closed (TLS close_notify).
  virtual void Shutdown(std::vector<uint8_t>& wire) { (void)wire; }
  // The value a call's context carries under vrelctx::kTransportKey; may be null.
  virtual vrel::Transport* Transport() { return nullptr; }
};

// Protocol bytes as they are: the private port's connections without TLS.
class PlainCodec final : public Codec {
 public:
  errs::Error Decode(std::span<const uint8_t> in, std::vector<uint8_t>& plain, std::vector<uint8_t>&) override {
    plain.insert(plain.end(), in.begin(), in.end());
    return {};
  }
  errs::Error Encode(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) override {
    wire.insert(wire.end(), plain.begin(), plain.end());
    return {};
  }
};

}  // namespace vrelserver
