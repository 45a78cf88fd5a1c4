// Connected UDP sockets for telemetry senders, and a bound receiver for tests.
//
// A Socket is owned by one task; Close may be called once from that task (the destructor closes
// it too).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace udp {

// Splits "host:port", "[v6]:port" or ":port" (empty host) into its parts.
errs::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // One datagram. The error text says "no buffer space available" when the kernel has none.
  errs::Error Write(std::span<const uint8_t> data);
  errs::Error SetSendBuffer(int bytes);
  errs::Error Close();
  std::string LocalAddr() const;
  int Fd() const { return fd_; }

  // The last Write failed with ENOBUFS.
  static bool IsNoBufferSpace(const errs::Error& err);

 private:
  int fd_;
};

// Resolves addr ("host:port"; an empty host is the loopback) and connects a UDP socket to it.
// The dial gives up when ctx has ended.
errs::Result<std::unique_ptr<Socket>> Dial(const context::Context& ctx, std::string_view addr);

// A socket bound to addr ("host:port", ":port"; port "0" or "" picks a free one), not connected.
// An address another socket holds fails with ErrAddressInUse() as the cause.
errs::Result<std::unique_ptr<Socket>> Listen(std::string_view addr);

// Listen, with SO_REUSEPORT: further ListenShared sockets of this user may bind the same address,
// and the kernel spreads the peers over them by their addresses (each peer keeps to one).
errs::Result<std::unique_ptr<Socket>> ListenShared(std::string_view addr);

// The cause of a bind to an address in use ("address already in use").
const errs::Error& ErrAddressInUse();
bool IsAddressInUse(const errs::Error& err);

// A receiving socket bound to 127.0.0.1 on a free port.
class Receiver {
 public:
  static errs::Result<std::unique_ptr<Receiver>> Listen();
  ~Receiver();
  std::string Addr() const { return addr_; }
  // The next datagram, or an error after timeout_ms without one.
  errs::Result<std::vector<uint8_t>> Receive(int timeout_ms);

 private:
  Receiver(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_;
  std::string addr_;
};

}  // namespace udp
