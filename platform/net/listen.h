// TCP listeners and connections over file descriptors.
//
// Close (of a listener or a connection) may run on any thread and wakes a blocked Accept, Read
// or Write, which then fail; the descriptor itself is released by the destructor, so no thread
// can find it reused under its feet.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/net/stream.h"

namespace net {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection, or the listener's error once it is closed.
  virtual errs::Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual errs::Error Close() = 0;
  // "host:port" with the port actually bound.
  virtual std::string Addr() const = 0;
};

// Listens on "host:port", ":port" (every address) or "[v6]:port"; port 0 picks a free one.
errs::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);
// Connects to "host:port" (numeric or resolvable host).
errs::Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr);

// A connection over a connected socket descriptor, which it owns.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  errs::Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace net
