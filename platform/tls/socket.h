// A net::Conn over a connected stream socket, for TLS connections and tests: reads and writes
// wait in poll() beside an eventfd that Close signals, so Close wakes both at once. The
// descriptor is closed once no Read or Write is inside it any more.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/net/stream.h"

namespace tls {

class SocketStream final : public net::Conn {
 public:
  // Takes ownership of fd and switches it to non-blocking mode.
  static errs::Result<std::unique_ptr<SocketStream>> New(int fd);
  ~SocketStream() override;

  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  errs::Result<size_t> Write(std::span<const uint8_t> data) override;
  errs::Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  SocketStream(int fd, int wake) : fd_(fd), wake_(wake) {}
  // Waits until fd_ has `events` or Close runs; false after Close.
  bool Wait(short events);
  bool Enter();
  void Leave();

  const int fd_;
  const int wake_;  // eventfd, signalled once by Close
  std::mutex mu_;   // guards the fields below
  std::condition_variable idle_;
  bool closed_ = false;
  bool fd_closed_ = false;
  int active_ = 0;  // Reads and Writes inside the descriptor
};

// A connected pair of SocketStreams over a Unix socketpair.
errs::Result<std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>>> SocketPair();

}  // namespace tls
