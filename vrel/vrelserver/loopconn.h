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
#include <functional>
#include <memory>
#include <span>
#include <string>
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
  // The connection is idle (no call, nothing to write): buffers may be given back.
  virtual void Trim() {}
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

// A connection whose bytes do not come from a socket the loop reads itself: a QUIC stream, whose
// packets its session handles on the same loop. The loop connection owns the pipe; every call
// comes on that loop's thread.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // From now on `ready` runs on the loop (never from inside Read, Write or Close) whenever
  // Read or Write may do what they could not before: bytes or the end arrived, room to send
  // opened, the connection failed.
  virtual void Start(std::function<void()> ready) = 0;
  // Protocol bytes: n > 0; 0 when none are there yet; errs::Eof() once the peer has finished
  // sending; the connection's error. Bytes left unread hold the peer back (flow control).
  virtual errs::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Whether Read has something to give now (bytes, the end or an error).
  virtual bool Readable() = 0;
  // Takes what fits in the send window now: n <= data.size(), 0 when it is full (`ready` runs
  // when it opens); the connection's error.
  virtual errs::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Ends the connection, sending what was written first; `ready` does not run after it.
  virtual errs::Error Close() = 0;
  // The value a call's context carries under vrelctx::kTransportKey; may be null.
  virtual vrel::Transport* Transport() { return nullptr; }
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace vrelserver
