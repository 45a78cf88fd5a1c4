// Sockets: TCP and Unix stream connections over file descriptors, listeners and dialing.
//
// Blocking model: Read and Write block in the kernel (one system call in the common case);
// Close shuts the socket down, which wakes a Read or Write blocked on it, and the descriptor is
// released only when the connection object is destroyed, so a thread still inside a system call
// never sees its descriptor reused. Writes loop until everything is written or fail, and never
// raise SIGPIPE. A connection can also be tied to a context: when the context ends, the
// connection is closed. Accept waits in poll() on the listening socket and a wake-up descriptor,
// so Close of a listener (or the end of the context given to Accept) wakes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/net/stream.h"

namespace net {

// "use of closed network connection": any operation on a closed connection or listener.
const errs::Error& ErrClosed();
// Accept errors worth retrying: interrupted, out of descriptors or memory, would block, timed out,
// or a pending connection that was reset or aborted before it was taken.
bool IsTemporary(const errs::Error& err);
// Marks err as temporary (for listeners built on other transports).
errs::Error Temporary(const errs::Error& err);
// The error of a failed accept(2) on a listener of that network and address, temporary by the
// rules of IsTemporary.
errs::Error AcceptError(int err, std::string_view network, std::string_view addr);

class WakeFd;

// A connected stream socket. Thread-safe: one reader and one writer at a time, Close from any
// thread.
class FdConn : public Conn {
 public:
  // Takes ownership of fd.
  FdConn(int fd, std::string network, std::string local, std::string remote);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  errs::Error Close() override;
  // Reads wait in recv() for a moment, then in poll() on the socket and an event descriptor
  // that Interrupt makes readable.
  bool EnableInterrupt() override;
  void Interrupt() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Closes the connection when ctx ends (at once if it has).
  void CloseOnDone(const context::Context& ctx);
  // Half-closes the sending side (the peer reads end of input).
  errs::Error CloseWrite();
  int Fd() const { return fd_; }

 private:
  errs::Error OpError(std::string_view op, int err) const;

  errs::Result<size_t> ReadInterruptible(std::span<uint8_t> buf, WakeFd& wake);

  const int fd_;
  const std::string network_, local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<WakeFd*> wake_{nullptr};  // owned; the interrupt's descriptor, once enabled
  std::atomic<bool> interrupt_{false};  // an interrupt is pending
  std::atomic<bool> streaming_{false};  // the last interruptible read filled its buffer
  std::mutex mu_;
  context::Registration done_reg_;  // guarded by mu_
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. Fails with ErrClosed() once the listener is closed, and with the
  // context's error when ctx ends first.
  virtual errs::Result<std::unique_ptr<Conn>> Accept(const context::Context& ctx) = 0;
  virtual errs::Error Close() = 0;
  virtual std::string Addr() const = 0;
  // The listening socket, for an event loop that accepts on it itself; -1 when there is none.
  virtual int Fd() const { return -1; }
};

// A connection accepted on a listening socket (the descriptor is the connection's from now on),
// with its addresses and the TCP options of Accept.
std::unique_ptr<FdConn> Accepted(int fd, std::string network);

// network "tcp" (address "host:port", ":port", "[v6]:port") or "unix" (a path).
errs::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);
// As Listen, with `before_listen` run on each bound socket right before listen() (socket options
// that must be set on a socket that does not listen yet, such as TCP fast open).
errs::Result<std::unique_ptr<Listener>> ListenControl(std::string_view network, std::string_view address,
                                                      const std::function<void(int fd)>& before_listen);
errs::Result<std::unique_ptr<FdConn>> Dial(const context::Context& ctx, std::string_view network,
                                           std::string_view address);

// A connected pair of Unix stream sockets (for tests and in-process links).
errs::Result<std::pair<std::unique_ptr<FdConn>, std::unique_ptr<FdConn>>> SocketPair();

}  // namespace net
