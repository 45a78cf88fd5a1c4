// Byte streams: the interface every connection (plain socket, TLS, header wrapper) offers.
//
// A ByteStream is one bidirectional connection. Read and Write may run on two threads at once;
// Close may run on any thread and wakes a Read or Write blocked on the stream. After Close every
// Read and Write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/errs/errs.h"

namespace net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buf (buf is not empty), or fails; the end of input is
  // errs::Eof().
  virtual errs::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data or fails; a stream never reports a short write as success.
  virtual errs::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Closes the stream; safe to call more than once (later calls report the first result).
  virtual errs::Error Close() = 0;

  // Interruptible reads, for a reader that must also answer other events while it waits. A
  // stream that has them returns true from EnableInterrupt (called before the first Read that
  // may be interrupted); Interrupt, from any thread, then makes the Read blocked now, or the next
  // Read that would block, fail with ErrInterrupted() having consumed nothing, and the stream
  // stays usable. Interrupts do not add up: several end one Read. Wrappers that add no buffering
  // of their own pass both on to the stream they wrap.
  virtual bool EnableInterrupt() { return false; }
  virtual void Interrupt() {}
};

// The failure of an interrupted Read: nothing was consumed and the stream is still usable.
const errs::Error& ErrInterrupted();

// A network connection: a byte stream with its two addresses.
class Conn : public ByteStream {
 public:
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A connection that passes every call on to the one it holds, for wrappers that change only a
// few of them. Ptr owns or shares the wrapped connection; Base is Conn or an interface built on it.
template <class Ptr = std::unique_ptr<Conn>, class Base = Conn>
class ForwardingConn : public Base {
 public:
  explicit ForwardingConn(Ptr conn) : conn_(std::move(conn)) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  errs::Result<size_t> Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  errs::Error Close() override { return conn_->Close(); }
  bool EnableInterrupt() override { return conn_->EnableInterrupt(); }
  void Interrupt() override { conn_->Interrupt(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 protected:
  Ptr conn_;
};

}  // namespace net
